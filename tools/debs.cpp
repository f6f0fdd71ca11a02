// The Debian packages of a release, of no files each.
#include "tools/debs.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings.h"
#include "tools/files.h"
#include "tools/run.h"

namespace tool::debs {
namespace {

namespace fs = std::filesystem;

constexpr char runtimeLabel[] = "runtime", kioskLabel[] = "kiosk";
// A package's file name up to its version.
std::string prefix(const std::string& label) { return "lumavesta-" + label + "_"; }

// The fields of runtime.control; absent when the bundle has no such file. kiosk is empty when
// the bundle's build did not name the kiosk session's packages.
struct RuntimeControl {
  // All three hold the trimmed text after the field's colon; arch and depends are checked to be
  // non-empty, kiosk may stay empty.
  std::string arch, depends, kiosk;
};
// Only a missing file gives nullopt. A file that is there but lacks a usable Architecture or
// Depends throws, so a broken list stops the release instead of passing for a bundle without one.
std::optional<RuntimeControl> readRuntimeControl(const std::string& bundle) {
  const std::string path = bundle + "/Resources/runtime.control";
  if (!fs::exists(path)) return std::nullopt;
  RuntimeControl c;
  std::istringstream in(tool::readFile(path));
  for (std::string line; std::getline(in, line);) {
    // Each offset is the length of the field name with its colon. A match counts only at the start
    // of the line, so "Kiosk-Depends:" is not taken for "Depends:". When a field is repeated, the
    // last line wins.
    if (line.rfind("Architecture:", 0) == 0) c.arch = line.substr(13);
    if (line.rfind("Depends:", 0) == 0) c.depends = line.substr(8);
    if (line.rfind("Kiosk-Depends:", 0) == 0) c.kiosk = line.substr(14);
  }
  // A value of blanks alone ends up empty: the first erase removes it all, and in the second npos
  // + 1 wraps to 0. The \r is trimmed because getline takes off only the \n.
  auto trim = [](std::string& t) {
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t\r") + 1);
  };
  trim(c.arch);
  trim(c.depends);
  trim(c.kiosk);
  // arch becomes part of the .deb's file name, so this also keeps slashes, blanks and underscores
  // out of it.
  if (c.arch.empty() || c.arch.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos ||
      c.depends.empty())
    fail(path + " has no valid Architecture and Depends lines");
  return c;
}

// The kiosk session runs in Turkish: the runtime package generates the locale once, unless the
// machine has it already (then the administrator's own choice of locales stays as it is).
constexpr char postinst[] = R"(#!/bin/sh
set -e
[ "$1" = configure ] || exit 0
command -v locale-gen >/dev/null 2>&1 || exit 0
if locale -a 2>/dev/null | grep -qix 'tr_TR\.utf-\?8'; then exit 0; fi
if [ -f /etc/locale.gen ] && grep -q '^#[[:space:]]*tr_TR\.UTF-8 UTF-8' /etc/locale.gen; then
  sed -i 's/^#[[:space:]]*\(tr_TR\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
elif ! grep -qs '^tr_TR\.UTF-8 UTF-8' /etc/locale.gen; then
  echo 'tr_TR.UTF-8 UTF-8' >>/etc/locale.gen
fi
locale-gen
)";

// One package without files of the terminal: its control file, and the maintainer script given.
Package buildPackage(const std::string& label, const std::string& v, const std::string& arch,
                     const std::string& depends, const std::string& description, const std::string& staging,
                     const char* script = nullptr) {
  // The label in the folder name keeps the two packages apart in the one staging folder.
  const std::string root = staging + "/" + label + "-package";
  // Description comes last because the text passed in holds its own continuation lines, each
  // starting with a space, and the newline that must end the control file.
  const std::string control =
      "Package: lumavesta-" + label + "\n"
      "Version: " + v + "\n"
      "Architecture: " + arch + "\n"
      "Maintainer: " + std::string(settings::vendor) + "\n"
      "Section: misc\n"
      "Priority: optional\n"
      "Depends: " + depends + "\n"
      "Description: " + description;
  // The mode given to mkdir is cut by the umask, and dpkg-deb refuses a DEBIAN folder with
  // unsuitable permissions, hence the chmod.
  for (const auto& dir : {root, root + "/DEBIAN"})
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || ::chmod(dir.c_str(), 0755) != 0)
      fail("cannot create " + dir + ": " + g_strerror(errno));
  tool::writeFile(root + "/DEBIAN/control", control);
  ::chmod((root + "/DEBIAN/control").c_str(), 0644);
  if (script) {
    // dpkg-deb rejects a maintainer script that is not executable.
    tool::writeFile(root + "/DEBIAN/postinst", script, 0755);
    ::chmod((root + "/DEBIAN/postinst").c_str(), 0755);
  }
  // With label "runtime", v "1.4.0" and arch "amd64" the name is
  // lumavesta-runtime_1.4.0_amd64.deb, the form versionIn takes apart.
  Package pkg{label, prefix(label) + v + "_" + arch + ".deb", "", depends};
  // --root-owner-group records root as the owner of the entries, so the build needs neither root
  // nor fakeroot.
  tool::run({"dpkg-deb", "--root-owner-group", "--build", root, staging + "/" + pkg.name}, {.cwd = staging.c_str()});
  pkg.bytes = tool::readFile(staging + "/" + pkg.name);
  return pkg;
}

}  // namespace

std::vector<Package> build(const std::string& bundle, const std::string& v, const std::string& staging) {
  auto c = readRuntimeControl(bundle);
  if (!c) return {};
  std::vector<Package> out;
  out.push_back(buildPackage(
      runtimeLabel, v, c->arch, c->depends,
      "libraries the Lumavesta terminal needs\n"
      " Brings the system libraries that the Lumavesta terminal " + v + " was built against, and unzip for\n"
      " its updates. It installs no files: the terminal itself is installed for each user from the\n"
      " release zip and updates itself there. It generates the tr_TR.UTF-8 locale the kiosk\n"
      " session runs in.\n",
      staging, postinst));
  // The "= v" ties the kiosk package to the runtime package of the same release. It is added
  // second, so a result of one package is the runtime package alone; write relies on that.
  if (!c->kiosk.empty())
    out.push_back(buildPackage(
        kioskLabel, v, c->arch, "lumavesta-runtime (= " + v + "), " + c->kiosk,
        "the Lumavesta terminal as the only thing on a dedicated machine\n"
        " Brings the Lumavesta terminal's runtime package and the Wayland kiosk compositor that its\n"
        " kiosk session runs in. It installs no files: lumavesta-tool install --kiosk USER, from the\n"
        " release zip, sets the session up.\n",
        staging));
  return out;
}

void write(const std::vector<Package>& pkgs, const std::string& shown, const std::string& outDir) {
  if (pkgs.empty()) {
    std::fprintf(stderr, "release: %s has no Resources/runtime.control (the build writes it with dpkg-shlibdeps): "
                 "no runtime package written\n", shown.c_str());
    return;
  }
  for (const auto& pkg : pkgs) {
    tool::writeFile(outDir + "/" + pkg.name, pkg.bytes);
    std::printf("%s package: wrote %s/%s (Depends: %s)\n", pkg.label.c_str(), outDir.c_str(), pkg.name.c_str(),
                pkg.depends.c_str());
  }
  std::string names;
  // The "./" makes apt-get take each name as a local file, not as a package to look up; the names
  // are relative to outDir.
  for (const auto& pkg : pkgs) names += " ./" + pkg.name;
  if (pkgs.size() == 1)
    std::fprintf(stderr, "release: %s/Resources/runtime.control names no Kiosk-Depends: no kiosk package written\n",
                 shown.c_str());
  std::printf("install with apt-get install%s\n", names.c_str());
}

// For lumavesta-kiosk_1.4.0_amd64.deb the prefix leaves "1.4.0_amd64.deb", and the text before its
// first underscore is "1.4.0". A name without that second underscore gives nullopt.
std::optional<std::string> versionIn(const std::string& fileName) {
  if (!fileName.ends_with(".deb")) return std::nullopt;
  for (const char* label : {runtimeLabel, kioskLabel}) {
    const std::string start = prefix(label);
    if (!fileName.starts_with(start)) continue;
    const std::string rest = fileName.substr(start.size());
    const auto at = rest.find('_');
    if (at != std::string::npos) return rest.substr(0, at);
  }
  return std::nullopt;
}

}  // namespace tool::debs
