#pragma once
// The Debian packages that release builds beside the update package. The runtime package: a
// package of no files that depends on what this build's binaries load (the list the build wrote
// to Resources/runtime.control) and on unzip, so that one apt-get install brings everything the
// bundle needs. The bundle itself stays in the user's folder, where it updates itself; the
// package never holds any part of it. The kiosk package beside it, of no files either, depends on
// exactly that runtime package and on what the kiosk session runs (the same file's
// Kiosk-Depends), so that a kiosk machine needs the two packages and install --kiosk. Failures
// throw std::runtime_error with a message for the publisher. Any thread.
#include <optional>
#include <string>
#include <vector>

namespace tool::debs {

// One built package, its file's bytes in memory until the release writes it.
struct Package {
  std::string label;  // "runtime", "kiosk"
  std::string name;   // lumavesta-<label>_<V>_<arch>.deb
  std::string bytes;
  std::string depends;
};

// The runtime package and, when the bundle's build named the kiosk's packages, the kiosk package,
// of version v, built in staging from bundle's Resources/runtime.control; none when the bundle
// has no such file.
std::vector<Package> build(const std::string& bundle, const std::string& v, const std::string& staging);

// Writes the packages into outDir and says how to install them; for none, says why there are
// none (shown: the bundle as the publisher named it).
void write(const std::vector<Package>& pkgs, const std::string& shown, const std::string& outDir);

// The version in the file name of one of these packages (lumavesta-<label>_<V>_<arch>.deb);
// absent for any other name.
std::optional<std::string> versionIn(const std::string& fileName);

}  // namespace tool::debs
