#pragma once
// The package check (pure but for reading what a path is): what an extracted package holds, and
// whether it and the bundle it replaces may be installed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Updater {

// What the extraction left at the top level of the extraction folder (work.h), and inside its
// one ".app" folder.
enum class Kind { none, folder, file, program, link, other };
struct Unpacked {
  std::vector<std::pair<std::string, Kind>> top;
  // Of the ".app" folder when the top level holds exactly one entry named so.
  Kind appRun = Kind::none;
  Kind info = Kind::none;
  std::optional<std::string> infoText;  // its Info.json, when a plain file
};
struct PackageVerdict {
  bool ok = false;
  std::string app;    // the bundle folder to install, when ok
  std::string found;  // the version its Info.json names; empty when none is readable
  std::string why;    // when not ok, the reason its log line gives
};
// May this package be installed as version v (pure): exactly one top-level entry named "*.app",
// a real folder holding a program AppRun and a plain file Info.json whose version is v by the
// version rule, read as the running version is once installed ("2.00.0" is "2.0.0"; "2.0" is
// not, as the version rule finds "2.0.0" newer than it and would offer it again).
PackageVerdict mayInstall(const Unpacked& u, std::string_view v);
// What a path is, links not followed; and what an extraction folder holds, as mayInstall reads it.
Kind kindOf(const std::string& path);
Unpacked unpacked(const std::string& folder);

// Why bundle b cannot be replaced by an update (a log line's reason), or absent when it can: what
// the swap needs, a real folder with a program AppRun, writable, in a writable folder that no
// other account can write (owned by this user or root, no write for group or others): there
// another account could plant the names the installer uses beside the bundle, and have the
// rollback run a tool of its own. Its name and its Info.json do not matter (without one it runs
// as version 0.0.0).
std::optional<std::string> notReplaceable(const std::string& b);

}  // namespace Updater
