#pragma once
// Where `install` puts the terminal for a user, and for a kiosk machine, so that `uninstall`
// finds the same places. Shared by cmd_install.cpp and cmd_uninstall.cpp. Any thread.
#include <glib.h>
#include <pwd.h>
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

// One argument of a systemd unit's command line (ExecStart=): always in double quotes, so a home
// folder with a space stays one argument; systemd reads C escapes inside them and replaces
// %-specifiers and $VARIABLES everywhere, so those characters are escaped or doubled.
inline std::string unitArg(const std::string& arg) {
  if (arg.find_first_of("\n\r") != std::string::npos)
    throw std::runtime_error("a path with a line break cannot go into a systemd unit");
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

inline void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

}  // namespace tool::place
