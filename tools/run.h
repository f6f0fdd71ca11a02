#pragma once
// Running another program from lumavesta-tool (cp, zip, dpkg-deb, chown, systemctl, a bundle's
// launcher). Any thread.
#include <glib.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/gptr.h"

namespace tool {

struct RunOpts {
  const char* cwd = nullptr;  // the tool's own when null
  bool check = true;          // a failure to start or a non-zero exit throws, with the output
  int* status = nullptr;      // the exit status (128 + signal when killed)
};

// Runs a program without a shell and waits for it; its output and error output come back
// together, without the trailing line feeds.
inline std::string run(const std::vector<std::string>& argv, const RunOpts& o = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  bool ok = g_spawn_sync(o.cwd, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                         &raw);
  GPtr<gchar> so(out), se(err);
  GPtr<GError> error(raw);
  if (!ok) throw std::runtime_error(argv[0] + ": " + error->message);
  std::string text = std::string(so ? so.get() : "") + (se ? se.get() : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const bool exited0 = g_spawn_check_wait_status(status, nullptr);
  if (o.status) *o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (o.check && !exited0) throw std::runtime_error(argv[0] + " failed: " + text);
  return text;
}

}  // namespace tool
