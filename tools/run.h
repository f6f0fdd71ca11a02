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

// One finished child process.
struct Ran {
  bool started = false;
  int exit = -1;    // exit status; -1 when it did not exit normally or did not start
  int signal = 0;   // the signal that ended it
  std::string out, err;
  std::string error;  // why it did not start
};

// Runs a program without a shell (argv[0] searched in PATH when it holds no "/") and waits.
inline Ran spawn(const std::vector<std::string>& argv, const char* cwd = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  Ran r;
  r.started = g_spawn_sync(cwd, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &raw);
  GPtr<gchar> so(out), se(err);
  GPtr<GError> error(raw);
  if (!r.started) {
    r.error = error ? error->message : "cannot start";
    return r;
  }
  r.out = so ? so.get() : "";
  r.err = se ? se.get() : "";
  if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Whether a program of that name is on the PATH.
inline bool onPath(const char* program) {
  GPtr<gchar> found(g_find_program_in_path(program));
  return found != nullptr;
}

// The same, for the tool's commands: output and error output come back together, without the
// trailing line feeds.
inline std::string run(const std::vector<std::string>& argv, const RunOpts& o = {}) {
  Ran r = spawn(argv, o.cwd);
  if (!r.started) throw std::runtime_error(argv[0] + ": " + r.error);
  std::string text = r.out + r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const int status = r.exit >= 0 ? r.exit : 128 + r.signal;
  if (o.status) *o.status = status;
  if (o.check && status != 0) throw std::runtime_error(argv[0] + " failed: " + text);
  return text;
}

}  // namespace tool
