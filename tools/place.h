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

// The program of a systemd unit's command line (ExecStart=), in double quotes so a home folder
// with a space stays one word. systemd replaces %-specifiers there, so % is doubled; it runs the
// path itself without replacing $VARIABLES (those apply to the arguments), so $ stays as it is.
// It refuses to run a program whose path holds a quote, an apostrophe, a backslash or a control
// character, or is not UTF-8: such a path is refused here rather than written into a unit that
// never starts.
inline std::string unitArg(const std::string& arg) {
  bool unsafe = !g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr);
  for (unsigned char c : arg) unsafe |= c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'';
  if (unsafe)
    throw std::runtime_error("systemd cannot start a program whose path holds a quote, an apostrophe, a backslash, a "
                             "line break or other control character, or is not UTF-8: " + arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

// The kiosk launcher as the unit starts it: in the user's home as the user sees it.
inline std::string kioskLauncher(const Kiosk& k) { return k.home + "/.local/opt/" + bundleName + "/kiosk"; }

// The unit that logs the kiosk user in on the first console into the kiosk session.
inline std::string kioskUnitText(const Kiosk& k) {
  return "[Unit]\n"
         "Description=Lumavesta kiosk session on the first console\n"
         "After=systemd-user-sessions.service plymouth-quit-wait.service getty@tty1.service\n"
         "Conflicts=getty@tty1.service\n"
         "\n"
         "[Service]\n"
         "User=" + k.user + "\n"
         "PAMName=login\n"
         "TTYPath=/dev/tty1\n"
         "TTYReset=yes\n"
         "TTYVHangup=yes\n"
         "TTYVTDisallocate=yes\n"
         "StandardInput=tty-fail\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "UtmpIdentifier=tty1\n"
         "UtmpMode=user\n"
         "Environment=XDG_SESSION_TYPE=wayland\n"
         "ExecStart=" + unitArg(kioskLauncher(k)) + "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

inline void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

}  // namespace tool::place
