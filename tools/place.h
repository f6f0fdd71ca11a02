#pragma once
// Where `install` puts the terminal for a user, and for a kiosk machine, so that `uninstall`
// finds the same places. Shared by cmd_install.cpp and cmd_uninstall.cpp. Any thread.
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/gptr.h"
#include "settings.h"

namespace tool::place {

namespace fs = std::filesystem;

using settings::appId;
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
  std::string user, home, bundle, data;  // home as USER sees it; bundle and data under root
  std::string unit, wants, getty;        // the unit, its enabling link, the console's getty
  // The session's language and keyboard (an XKB layout, with its variant as "tr(f)").
  std::string locale = "tr_TR.UTF-8", keyboard = "tr";
};

// The folders the web engine keeps for the terminal, named after the program ("lumavesta", not
// the data folder's "Lumavesta"): in the data home its local storage, cookies and HSTS state, in
// the cache home its HTTP cache. For a user whose XDG_DATA_HOME and XDG_CACHE_HOME are unset (a
// kiosk user), relative to the home, as {path components of the parent, name}.
inline constexpr char engineName[] = "lumavesta";
inline const std::vector<std::pair<std::vector<std::string>, std::string>>& engineFolders() {
  static const std::vector<std::pair<std::vector<std::string>, std::string>> all = {
      {{".local", "share"}, engineName}, {{".cache"}, engineName}};
  return all;
}

// A value systemd's Environment= and the session's shell take as one word: letters, digits and
// a few marks, nothing systemd or the shell would read specially.
inline bool plainValue(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (unsigned char c : v)
    if (!g_ascii_isalnum(c) && std::string_view("_.@+-,()").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// "tr" or "tr(f)": the layout and the variant ("" when none).
inline std::pair<std::string, std::string> xkb(const std::string& keyboard) {
  const auto open = keyboard.find('(');
  if (open == std::string::npos) return {keyboard, ""};
  return {keyboard.substr(0, open), keyboard.substr(open + 1, keyboard.size() - open - 2)};
}

inline void checkSession(const Kiosk& k) {
  auto [layout, variant] = xkb(k.keyboard);
  const bool keyboardOk = plainValue(k.keyboard) && !layout.empty() &&
                          layout.find_first_of("()") == std::string::npos &&
                          (k.keyboard.find('(') == std::string::npos ||
                           (k.keyboard.back() == ')' && !variant.empty() &&
                            variant.find_first_of("()") == std::string::npos));
  if (!keyboardOk)
    throw std::runtime_error("--keyboard takes an XKB layout such as tr, or a layout with its variant such as "
                             "tr(f), not '" + k.keyboard + "'");
  if (!plainValue(k.locale) || k.locale.find_first_of("(),+") != std::string::npos)
    throw std::runtime_error("--locale takes a locale name such as tr_TR.UTF-8, not '" + k.locale + "'");
}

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

// The language and keyboard lines of the unit. The locale goes under a name of the session's
// own: the login's PAM session sets LANG from /etc/default/locale over the unit's, and the
// kiosk launcher makes LANG of it.
inline std::string sessionEnvironment(const Kiosk& k) {
  checkSession(k);
  auto [layout, variant] = xkb(k.keyboard);
  std::string out = "Environment=LUMAVESTA_LOCALE=" + k.locale + "\n"
                    "Environment=XKB_DEFAULT_LAYOUT=" + layout + "\n";
  if (!variant.empty()) out += "Environment=XKB_DEFAULT_VARIANT=" + variant + "\n";
  return out;
}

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
         "Environment=XDG_SESSION_TYPE=wayland\n" + sessionEnvironment(k) +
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
