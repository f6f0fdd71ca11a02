// The installation stage: the checked package is extracted into the work folder, the installer
// script is written there and started as a process of its own, and the terminal steps aside so
// that it can be replaced.
#include "updater/install.h"

#include <unistd.h>

#include <algorithm>

#include "core/files.h"
#include "core/gptr.h"
#include "core/post.h"
#include "updater/package.h"
#include "updater/rollback.h"

namespace Updater {
namespace {

// The script of its own session: when the terminal ends, or the terminal's session or process
// group is signalled as it closes, the installer runs on.
void ownSession(gpointer) { setsid(); }

const auto quiet = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL);

// Whether unzip finds the archive itself sound, testing it without writing anything: after a
// failed extraction, that tells a full disk or folder from a damaged package.
bool sound(const std::string& pkg) {
  char* test[] = {const_cast<char*>("/usr/bin/unzip"), const_cast<char*>("-t"), const_cast<char*>("-q"),
                  const_cast<char*>(pkg.c_str()), nullptr};
  gint status = 0;
  return g_spawn_sync(nullptr, test, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

Installed notStarted(Cause cause, std::string why) { return {cause, failedPrefix + std::move(why)}; }

}  // namespace

Installed prepare(const std::string& v, Work& work, std::string& app) {
  const std::string pkg = work.package(), extracted = work.extracted();

  // Extracted before anything is announced, while the terminal still runs: what would be
  // installed is checked first, and the click only has to start the script.
  GError* raw = nullptr;
  gint status = 0;
  char* unzip[] = {const_cast<char*>("/usr/bin/unzip"), const_cast<char*>("-q"), const_cast<char*>("-o"),
                   const_cast<char*>(pkg.c_str()), const_cast<char*>("-d"), const_cast<char*>(extracted.c_str()), nullptr};
  if (!g_spawn_sync(nullptr, unzip, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status, &raw)) {
    GPtr<GError> e(raw);
    return notStarted(Cause::local, describe(e.get()));
  }
  if (!g_spawn_check_wait_status(status, &raw)) {
    GPtr<GError> e(raw);
    // A signed archive that unzip cannot read stays so; a full disk may pass.
    return notStarted(sound(pkg) ? Cause::local : Cause::package, describe(e.get()));
  }
  const PackageVerdict verdict = mayInstall(unpacked(extracted), v);
  if (!verdict.ok) return {Cause::package, "güncelleme " + v + " kurulmadı: " + verdict.why};
  app = verdict.app;
  return {};
}

std::vector<std::string> installerEnvironment(const std::vector<std::string>& terminal, const EnvChanges& env) {
  // The script unsets its own flags itself (script.cpp): the terminal's names pass as they are.
  std::vector<std::string> out;
  for (const std::string& e : terminal) {
    const std::string name = e.substr(0, e.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto& c) { return c.first == name; })) out.push_back(e);
  }
  // The last change of a name is the one that holds.
  for (auto it = env.begin(); it != env.end(); ++it) {
    const bool later = std::any_of(it + 1, env.end(), [&](const auto& c) { return c.first == it->first; });
    if (!later && it->second) out.push_back(it->first + "=" + *it->second);
  }
  return out;
}

Installed launch(const std::string& v, Work& work, const std::string& app, const std::string& bundle,
                 const std::function<void()>& quit, int reportWait, const EnvChanges& changes) {
  const std::string& b = bundle.empty() ? T::bundle() : bundle;
  const std::string& w = work.path();
  const std::string scriptPath = w + "/" + scriptFile;
  GError* raw = nullptr;
  Plan plan;
  plan.app = app;
  plan.version = v;
  plan.reportWait = reportWait;
  const std::string text = script(w, b, static_cast<long>(getpid()), plan);
  // Through a side file of a fresh name, so the shell never sees the script half written.
  if (!g_file_set_contents_full(scriptPath.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw)) {
    GPtr<GError> e(raw);
    return notStarted(Cause::local, describe(e.get()));
  }

  // Not waited for: without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the shell through a short-lived
  // intermediate child, so it leaves no zombie and is adopted by init when the terminal ends.
  // Environment (installerEnvironment), working folder and standard streams are the terminal's;
  // other descriptors close.
  std::vector<std::string> terminal;
  {
    GPtr<gchar*> own(g_get_environ());
    for (gchar** e = own.get(); e && *e; ++e) terminal.emplace_back(*e);
  }
  std::vector<std::string> env = installerEnvironment(terminal, changes);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(scriptPath.c_str()), nullptr};
  if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DEFAULT, ownSession, nullptr, nullptr, &raw)) {
    GPtr<GError> e(raw);
    return notStarted(Cause::local, describe(e.get()));
  }
  work.keep();  // the script's now: it removes the folder at its end

  T::log("güncelleme " + v + " kuruluyor");
  if (quit) T::post(quit);
  return {};
}

Installed install(const std::string& v, Work& work, const std::string& bundle, const std::function<void()>& quit,
                  int reportWait) {
  std::string app;
  if (Installed ready = prepare(v, work, app); ready.cause != Cause::none) return ready;
  return launch(v, work, app, bundle, quit, reportWait);
}

bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit, int reportWait) {
  Work work;
  std::string line;
  if (!work.ok()) {
    line = failedPrefix + work.error();
  } else if (std::string e = writeNew(work.package(), package); !e.empty()) {
    line = failedPrefix + e;
  } else {
    Installed done = install(v, work, bundle, quit, reportWait);
    if (done.cause == Cause::none) return true;
    line = std::move(done.line);
  }
  T::log(line);
  return false;
}

}  // namespace Updater
