#pragma once
// The causes the fetches, the package checks and the installation give the update check.

namespace Updater {

// Why a check ended before its installation started. Passing causes (the network, the server, a
// local folder) are tried again at the next check; lasting ones are faults of the release itself.
enum class Cause {
  none,
  connection,   // no connection, TLS, a transfer cut off
  timeout,      // the time-out, or a download that stalled
  serverError,  // a 5xx status
  status,       // any other status but 200
  notManifest,  // a 200 whose body is no manifest
  tooLarge,     // a body past its limit
  local,        // the work folder, the package file, the script or the shell could not be had
  signature,    // the package's signature does not hold
  package,      // the package is not an installable bundle of version V
  deferred,     // downloads wait after earlier failures
};
// Whether a version with this fault is skipped for the rest of the run: faults of the release
// itself (a package past the limit comes back as large next time).
inline bool lasting(Cause c) { return c == Cause::signature || c == Cause::package || c == Cause::tooLarge; }

}  // namespace Updater
