#pragma once
// Where `install` puts the terminal for a user, and for a kiosk machine, so that `uninstall`
// finds the same places. Shared by cmd_install.cpp and cmd_uninstall.cpp. Any thread.
#include <glib.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gptr.h"
#include "core/t.h"

namespace tool::place {

namespace fs = std::filesystem;

inline constexpr char appId[] = "app.lumavesta.Terminal";
inline constexpr char bundleName[] = "Lumavesta.app";
inline constexpr char kioskUnit[] = "lumavesta-kiosk.service";

// The bundle lives in the user's own home, under ~/.local/opt (the per-user counterpart of
// /opt): the terminal updates itself as that user, and the installer script must be able to
// rename the bundle folder, so its parent folder has to be the user's to write.
struct User {
  std::string home, bundle, data;     // data: the terminal's data folder (server.txt, log)
  std::string entry, autostart;       // desktop entries
  std::vector<std::string> icons;     // {source name in the bundle, installed path}, in pairs
};

inline User forThisUser() {
  User u;
  u.home = g_get_home_dir();
  u.bundle = u.home + "/.local/opt/" + bundleName;
  u.data = T::dir();
  const std::string share = g_get_user_data_dir();
  u.entry = share + "/applications/" + appId + ".desktop";
  u.autostart = std::string(g_get_user_config_dir()) + "/autostart/" + appId + ".desktop";
  u.icons = {std::string(appId) + ".png", share + "/icons/hicolor/256x256/apps/" + appId + ".png",
             std::string(appId) + ".svg", share + "/icons/hicolor/scalable/apps/" + appId + ".svg"};
  return u;
}

// A kiosk machine: USER's bundle in USER's home, and the systemd unit that logs USER in on the
// first console straight into the kiosk session. root is "/" on the machine itself; tests name
// a folder that stands for it.
struct Kiosk {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user, home, bundle, data;  // home and data as USER sees them; bundle under root
  std::string unit, wants, getty;        // the unit, its enabling link, the console's getty
};

inline Kiosk forKiosk(const std::string& user, const std::string& root) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user + " on this machine");
  if (pw->pw_uid == 0) throw std::runtime_error("the kiosk user must not be root");
  Kiosk k;
  k.user = user;
  k.uid = pw->pw_uid;
  k.gid = pw->pw_gid;
  k.home = pw->pw_dir;
  const std::string r = root == "/" ? "" : root;
  k.bundle = r + k.home + "/.local/opt/" + bundleName;
  k.data = r + k.home + "/.local/share/Lumavesta";
  k.unit = r + "/etc/systemd/system/" + kioskUnit;
  k.wants = r + "/etc/systemd/system/multi-user.target.wants/" + kioskUnit;
  k.getty = r + "/etc/systemd/system/getty@tty1.service";
  return k;
}

// Runs a program without a shell and waits for it; its output and error output come back
// together, and a failure to start or a non-zero exit throws with them.
inline std::string run(const std::vector<std::string>& argv, bool mustSucceed = true, int* exitStatus = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  bool ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                         &raw);
  GPtr<gchar> o(out), e(err);
  GPtr<GError> error(raw);
  if (!ok) throw std::runtime_error(argv[0] + ": " + error->message);
  std::string text = std::string(o ? o.get() : "") + (e ? e.get() : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const bool exited0 = g_spawn_check_wait_status(status, nullptr);
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (mustSucceed && !exited0) throw std::runtime_error(argv[0] + " failed: " + text);
  return text;
}

inline void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

}  // namespace tool::place
