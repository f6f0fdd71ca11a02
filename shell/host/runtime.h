#pragma once
// The folder the web engine makes its sockets in. The engine's sandbox binds a D-Bus proxy
// socket in the user's runtime folder (XDG_RUNTIME_DIR); without one (root, su, ssh, a service
// outside a login session) GLib falls back to the cache folder, whose path may be too long for a
// Unix socket (107 bytes). The proxy then cannot bind, the sandbox cannot start the web process,
// and the engine ends the whole program before a window shows. So, before the engine starts,
// the terminal makes sure that folder gives short enough paths, and makes a private one of its
// own where it does not.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// The variables the choice reads, by name; absent when unset.
using RuntimeEnv = std::map<std::string, std::string>;
inline constexpr const char* runtimeEnvNames[] = {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};

// Longest folder path that leaves room for the longest socket name the engine makes below it
// ("/webkitgtk/bus-proxy-XXXXXX" and its kin, under 32 bytes) inside sun_path's 107.
inline constexpr std::size_t runtimeMax = 107 - 32;

struct RuntimeChoice {
  // Why a private folder is needed (a log text); absent: the session's folder is kept.
  std::optional<std::string> reason;
  // Set with the new folder, so that what the session's folder held is still found there: the
  // compositor's socket (a name relative to the old folder) and the session bus (found there
  // when no address is given).
  std::map<std::string, std::string> keep;
  bool operator==(const RuntimeChoice&) const = default;
};

// Whether the session's runtime folder will do, and what to carry over when it will not; pure.
// busThere: whether the old folder holds the session bus's socket "bus".
RuntimeChoice chooseRuntime(const RuntimeEnv& env, bool busThere);

// Where a private folder goes: under /run/user/UID when that is the user's, else under the
// temporary folder (tmp), else /tmp when tmp's path is too long; pure.
std::string runtimeParent(const std::optional<std::string>& userRun, const std::string& tmp);

// The run's private runtime folder, when one was needed: made (0700, the user's own) and put into
// the environment on construction, removed with everything in it on destruction. Construct at
// start, on the only thread, before GTK and the engine start. Folders of earlier runs that ended
// without removing theirs (a kill, a crash) are removed when their process is gone.
class RuntimeDir {
 public:
  RuntimeDir();
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  // The private folder; empty when the session's is used.
  const std::string& path() const { return path_; }
  // What the session had of the variables this run changed for itself (none: unset), in the
  // order they are to be set back; empty when it changed none. A program this run starts to
  // outlive it (the update's installer, and the version that starts) gets these, so that it
  // chooses its own folder rather than inherit one that goes with this run.
  using Session = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const Session& session() const { return session_; }

 private:
  std::string path_;
  Session session_;
};

}  // namespace host
