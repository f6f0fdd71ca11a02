// Where install puts the terminal (see install_paths.h).
#include "tools/install_paths.h"

#include <glib.h>
#include <pwd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"

namespace tool::paths {
namespace {

// Joins with one slash before each part and none at the end, so "/home/ada" with {".local", "opt"}
// gives "/home/ada/.local/opt". No parts gives home back unchanged.
std::string below(const std::string& home, const std::vector<std::string>& parts) {
  std::string path = home;
  for (const auto& part : parts) path += "/" + part;
  return path;
}

}  // namespace

User forThisUser() {
  User u;
  u.home = g_get_home_dir();
  u.bundle = below(u.home, bundleParent()) + "/" + bundleName;
  u.data = T::dir();
  // GLib takes this from XDG_DATA_HOME and falls back to ~/.local/share, so the entry and icons
  // may lie outside u.home.
  const std::string share = g_get_user_data_dir();
  u.entry = share + "/applications/" + appId + ".desktop";
  u.autostart = std::string(g_get_user_config_dir()) + "/autostart/" + appId + ".desktop";
  // A flat list: even positions hold the source name, odd ones the target. Readers must step by
  // two, and additions must come in twos.
  u.icons = {std::string(appId) + ".png", share + "/icons/hicolor/256x256/apps/" + appId + ".png",
             std::string(appId) + ".svg", share + "/icons/hicolor/scalable/apps/" + appId + ".svg"};
  return u;
}

Kiosk forKiosk(const std::string& user, const std::string& root) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user + " on this machine");
  // Compares the uid rather than the name, so another account name with uid 0 is refused too.
  if (pw->pw_uid == 0) throw std::runtime_error("the kiosk user must not be root");
  Kiosk k;
  k.user = user;
  k.uid = pw->pw_uid;
  k.gid = pw->pw_gid;
  k.home = pw->pw_dir;
  // With root "/tmp/r" and home "/home/kiosk" this is
  // "/tmp/r/home/kiosk/.local/opt/Lumavesta.app", while k.home stays "/home/kiosk".
  k.bundle = underRoot(root, below(k.home, bundleParent()) + "/" + bundleName);
  k.data = underRoot(root, below(k.home, dataFolder()));
  k.unit = unitFile(root);
  k.wants = underRoot(root, std::string("/etc/systemd/system/multi-user.target.wants/") + kioskUnit);
  k.getty = underRoot(root, "/etc/systemd/system/getty@tty1.service");
  return k;
}

std::string underRoot(const std::string& root, const std::string& path) {
  // "/" becomes empty so that "/etc/x" does not turn into "//etc/x". No slash is added, so path
  // must begin with one.
  return (root == "/" ? "" : root) + path;
}

std::string unitFile(const std::string& root) {
  return underRoot(root, std::string("/etc/systemd/system/") + kioskUnit);
}

const std::vector<std::string>& bundleParent() {
  static const std::vector<std::string> parts = {".local", "opt"};
  return parts;
}

const std::vector<std::string>& dataFolder() {
  static const std::vector<std::string> parts = {".local", "share", "Lumavesta"};
  return parts;
}

// Built from k.home, not k.bundle: the bundle path carries the root prefix, which must not end up
// in the unit.
std::string kioskLauncher(const Kiosk& k) { return below(k.home, bundleParent()) + "/" + bundleName + "/kiosk"; }

const std::vector<std::pair<std::vector<std::string>, std::string>>& engineFolders() {
  static const std::vector<std::pair<std::vector<std::string>, std::string>> all = {
      {{".local", "share"}, engineName}, {{".cache"}, engineName}};
  return all;
}

}  // namespace tool::paths
