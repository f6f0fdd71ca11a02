#pragma once
// The installer script (pure): it swaps the bundle once the terminal has ended, starts the new
// version and rolls it back when no report comes.
#include <string>

namespace Updater {

// Seconds the installer script gives a new version to report that it is up.
inline constexpr int reportSeconds = 90;

// What the script needs besides the work folder, the bundle and the process id.
struct Plan {
  std::string app = "Lumavesta.app";  // the checked bundle's folder in the extraction folder (work.h)
  std::string version;                // V, recorded as refused when the new version fails
  std::string data;                   // the data folder; empty: T::dir()
  int reportWait = reportSeconds;
};
// The names the script and the version it starts agree on: updater/rollback.h.

// The installer script for work folder w, bundle b and process id pid (pure).
std::string script(const std::string& w, const std::string& b, long pid, const Plan& plan = {});

}  // namespace Updater
