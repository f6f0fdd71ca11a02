#pragma once
// Where `install` puts the terminal for a user, and for a kiosk machine, so that `uninstall`,
// `connect`, `printer` and `rapor` find the same places. Any thread.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace tool::paths {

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

User forThisUser();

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

// USER's places; throws std::runtime_error for a user the machine does not have, or root.
Kiosk forKiosk(const std::string& user, const std::string& root);

// path (absolute) on the system whose top folder is root: as it is for "/", below root otherwise.
std::string underRoot(const std::string& root, const std::string& path);

// The kiosk unit's file on the system at root.
std::string unitFile(const std::string& root);

// The folder in a home that holds the bundle, and the terminal's data folder, as path
// components below the home.
const std::vector<std::string>& bundleParent();
const std::vector<std::string>& dataFolder();

// The kiosk launcher as the unit starts it: in the user's home as the user sees it.
std::string kioskLauncher(const Kiosk& k);

// The folders the web engine keeps for the terminal, named after the program ("lumavesta", not
// the data folder's "Lumavesta"): in the data home its local storage, cookies and HSTS state, in
// the cache home its HTTP cache. For a user whose XDG_DATA_HOME and XDG_CACHE_HOME are unset (a
// kiosk user), relative to the home, as {path components of the parent, name}.
inline constexpr char engineName[] = "lumavesta";
const std::vector<std::pair<std::vector<std::string>, std::string>>& engineFolders();

}  // namespace tool::paths
