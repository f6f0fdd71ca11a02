/*
 * Gives the run a private runtime folder when the session's is unset or its path too long. The
 * RuntimeDir constructor takes a snapshot of the environment, lets chooseRuntime decide, and with
 * a reason in hand picks a parent, sweeps leftovers there, makes the folder and only then changes
 * the environment. The old values go into session_ from the snapshot, and the destructor removes
 * the folder.
 */
#include "shell/host/runtime.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/files.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr char logStart[] = "oturum klasörü: ";
constexpr char unsetText[] = "XDG_RUNTIME_DIR tanımsız";
constexpr char prefix[] = "lumavesta-";

// An empty value counts as unset here, so callers may look at the first character of what they
// get.
const std::string* envValue(const RuntimeEnv& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() || it->second.empty() ? nullptr : &it->second;
}

// A folder that is the user's own: a real folder (no link), owned by uid, open to no one else.
bool own(const std::string& path, uid_t uid) {
  // lstat does not follow a link, so a link to a proper folder is refused. The mask 077 covers all
  // group and other bits: mode 0700 passes, 0750 does not.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Removes the private folders of this user's earlier runs in parent whose process has ended:
// "lumavesta-PID-XXXXXX", the user's own. A process still alive keeps its folder.
void sweep(const std::string& parent, uid_t uid) {
  // A parent that cannot be opened or read on ends the sweep quietly, without an exception.
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // For "lumavesta-4321-Ab12Cd" rest is "4321-Ab12Cd", so pid becomes 4321 and after points at
    // the second dash.
    const std::string rest = name.substr(sizeof prefix - 1);
    char* after = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long pid = std::strtol(rest.c_str(), &after, 10);
    if (errno || pid <= 0 || after == rest.c_str() || *after != '-') continue;
    // Signal 0 only tests for existence. Only ESRCH proves the process gone; EPERM, for one, means
    // it lives under another user.
    if (pid == getpid() || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    if (!own(it->path().string(), uid)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

RuntimeChoice chooseRuntime(const RuntimeEnv& env, bool busThere) {
  RuntimeChoice c;
  const std::string* dir = envValue(env, "XDG_RUNTIME_DIR");
  if (!dir) {
    c.reason = unsetText;
    return c;
  }
  // With runtimeMax at 75, a path of 75 bytes is kept and one of 76 is replaced.
  if (dir->size() <= runtimeMax) return c;
  c.reason = "XDG_RUNTIME_DIR çok uzun (" + std::to_string(dir->size()) + " bayt)";
  const std::string* wayland = envValue(env, "WAYLAND_DISPLAY");
  // A relative name is looked up in XDG_RUNTIME_DIR, which is about to change, so it is made
  // absolute; an absolute one needs no help.
  if (wayland && (*wayland)[0] != '/') c.keep["WAYLAND_DISPLAY"] = *dir + "/" + *wayland;
  if (!envValue(env, "DBUS_SESSION_BUS_ADDRESS") && busThere)
    c.keep["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + *dir + "/bus";
  return c;
}

// A parent of 45 bytes still fits, as 45 + 30 = 75; at 46 the next candidate is tried.
std::string runtimeParent(const std::optional<std::string>& userRun, const std::string& tmp) {
  // The folder's own name ("/lumavesta-PID-XXXXXX") is at most 30 bytes.
  if (userRun && userRun->size() + 30 <= runtimeMax) return *userRun;
  if (!tmp.empty() && tmp.size() + 30 <= runtimeMax) return tmp;
  return "/tmp";
}

RuntimeDir::RuntimeDir() {
  RuntimeEnv env;
  for (const char* name : runtimeEnvNames)
    if (const char* v = std::getenv(name)) env[name] = v;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const bool busThere = old && *old && access((std::string(old) + "/bus").c_str(), F_OK) == 0;
  RuntimeChoice c = chooseRuntime(env, busThere);
  if (!c.reason) return;

  const uid_t uid = getuid();
  std::optional<std::string> userRun;
  if (std::string run = "/run/user/" + std::to_string(uid); own(run, uid)) userRun = run;
  const std::string parent = runtimeParent(userRun, g_get_tmp_dir());
  sweep(parent, uid);
  // g_mkdtemp_full overwrites the X's in this buffer. The pid between prefix and dash is what
  // sweep parses in later runs.
  std::string templ = parent + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
  if (!g_mkdtemp_full(templ.data(), 0700)) {
    T::log(std::string(logStart) + parent + " altında kurulamadı: " + g_strerror(errno) + " (" + *c.reason + ")");
    return;
  }
  // Set only once the folder exists, so after a failure the destructor has nothing to remove.
  path_ = templ;
  // What the session had, as read above (an empty value stays a value).
  auto remember = [&](const std::string& name) {
    auto it = env.find(name);
    session_.emplace_back(name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second));
  };
  for (const auto& [name, value] : c.keep) {
    remember(name);
    g_setenv(name.c_str(), value.c_str(), TRUE);
  }
  remember("XDG_RUNTIME_DIR");
  g_setenv("XDG_RUNTIME_DIR", path_.c_str(), TRUE);
  T::log(std::string(logStart) + path_ + " (" + *c.reason + ")");
}

// The environment is not set back here, so this object must outlive whatever still uses the
// folder.
RuntimeDir::~RuntimeDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace host
