// The bundle on a machine that may lack its libraries. AppRun is run from the source tree in a
// bundle folder made here, with a stand-in terminal that needs liblvgone.so.1 from the bundle's
// lib/ folder; deleting that file is a machine without the library. Desktop tools are fakes first
// in PATH that record what they were asked to show. The installed bundle and the runtime package
// of lumavesta-tool release are checked as built, with dpkg's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;
using lvtest::Ran;
using lvtest::TempDir;

std::optional<std::string> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string hostArch() {
  auto r = lvtest::run({"dpkg", "--print-architecture"});
  return r.out.substr(0, r.out.find('\n'));
}

const std::string soname = fs::path(LV_GONE_LIB).filename().string();

// Lumavesta.app with AppRun, the stand-in as bin/lumavesta and its library in lib/.
struct Bundle {
  TempDir dir;
  fs::path app = dir.file("Lumavesta.app");
  Bundle() {
    fs::create_directories(app / "bin");
    fs::create_directories(app / "lib");
    fs::create_directories(app / "Resources");
    fs::copy_file(LV_APPRUN, app / "AppRun");
    fs::permissions(app / "AppRun", fs::perms(0755));
    fs::copy_file(LV_STANDIN, app / "bin/lumavesta");
    fs::copy_file(LV_GONE_LIB, app / "lib" / soname);
  }
  void removeLibrary() { fs::remove(app / "lib" / soname); }
  // The home of the user who starts it, where the terminal's log is.
  fs::path home = dir.file("home");
  fs::path log() const { return home / ".local/share/Lumavesta/garson-log.txt"; }
  // AppRun (or `via`, a path that leads to it) with ARGS; env entries as NAME=VALUE, on top of
  // an environment without any display, in the home above.
  Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          std::optional<fs::path> via = std::nullopt) const {
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XDG_DATA_HOME",
                                  "HOME=" + home.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(via.value_or(app / "AppRun").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return lvtest::run(argv);
  }
};

// notify-send and zenity stand-ins, first in PATH; each writes its arguments to NAME.args.
struct Desktop {
  TempDir dir;
  Desktop(bool notifyWorks, bool zenity) {
    tool("notify-send", notifyWorks ? 0 : 1);
    if (zenity) tool("zenity", 0);
  }
  std::string path() const { return "PATH=" + dir.path() + ":" + std::getenv("PATH"); }
  std::optional<std::string> shown(const std::string& name) const { return readAll(dir.file(name + ".args")); }

 private:
  void tool(const std::string& name, int status) {
    writeAll(dir.file(name),
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file(name + ".args") + "'\nexit " + std::to_string(status) +
                 "\n",
             fs::perms(0755));
  }
};

std::string message(const std::string& command) {
  return "Lumavesta başlatılamadı: bu bilgisayarda şu kütüphaneler eksik:\n  " + soname +
         "\nKurmak için şu komutu çalıştırın:\n  " + command + "\n";
}

TEST(AppRun, StartsTheTerminalWhenItsLibrariesResolve) {
  Bundle b;
  auto check = b.run({"--check"});
  EXPECT_EQ(check.exit, 0);
  EXPECT_EQ(check.out + check.err, "");

  // Started through a link elsewhere, as a desktop entry or menu may do: the bundle is still found.
  fs::create_symlink(b.app / "AppRun", b.dir.file("link"));
  for (auto via : {b.app / "AppRun", fs::path(b.dir.file("link"))}) {
    auto r = b.run({"bir iki", "--x", ""}, {}, via);
    EXPECT_EQ(r.exit, 0) << via;
    EXPECT_EQ(r.out, "standin 42\nbir iki\n--x\n\n") << "the terminal gets the arguments unchanged";
    EXPECT_EQ(r.err, "");
  }
}

TEST(AppRun, NamesMissingLibrariesAndTheCommandThatInstallsThem) {
  struct Row {
    const char* what;
    std::optional<std::string> control;  // Resources/runtime.control; absent: none
    std::string command;
  } rows[] = {
      {"the packages of the build, versions and alternatives left to apt",
       "Architecture: amd64\nDepends: libc6 (>= 2.34), libgtk-4-1 (>= 4.0.0), libfoo1 | libfoo-alt1, "
       "libjavascriptcoregtk-6.0-1, unzip\n",
       "sudo apt-get install libc6 libgtk-4-1 libfoo1 libjavascriptcoregtk-6.0-1 unzip"},
      {"no list in the bundle: the release's runtime package",
       std::nullopt,
       "sudo apt-get install ./lumavesta-runtime_2.3.4_" + hostArch() + ".deb"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Bundle b;
    writeAll(b.app / "Info.json", "{\n  \"CFBundleShortVersionString\": \"2.3.4\"\n}\n");
    if (r.control) writeAll(b.app / "Resources/runtime.control", *r.control);
    b.removeLibrary();
    for (auto args : {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
      auto ran = b.run(args);
      EXPECT_EQ(ran.exit, 3);
      EXPECT_EQ(ran.out, "") << "the terminal does not start";
      EXPECT_EQ(ran.err, message(r.command));
    }
  }
}

// On the screen one plain sentence for whoever stands in front of it; the detail, with the
// libraries and the command, on standard error and in the terminal's log for the technical service.
TEST(AppRun, ShowsTheMessageOnTheDesktop) {
  struct Row {
    const char* what;
    std::vector<std::string> env;
    bool notifyWorks, zenity;
    std::vector<std::string> args;
    std::string shownBy;  // "": shown by neither
  } rows[] = {
      {"X display, notifications", {"DISPLAY=:77"}, true, true, {}, "notify-send"},
      {"Wayland, no notification service", {"WAYLAND_DISPLAY=wayland-9"}, false, true, {}, "zenity"},
      {"no display", {}, true, true, {}, ""},
      {"--check shows nothing", {"DISPLAY=:77"}, true, true, {"--check"}, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Bundle b;
    b.removeLibrary();
    Desktop d(r.notifyWorks, r.zenity);
    auto env = r.env;
    env.push_back(d.path());
    auto ran = b.run(r.args, env);
    EXPECT_EQ(ran.exit, 3);
    EXPECT_NE(ran.err.find(soname), std::string::npos) << "standard error always has the message: " << ran.err;
    const std::string text = "Terminal başlatılamıyor, lütfen teknik servisi arayın.";
    auto notified = d.shown("notify-send");
    auto dialog = d.shown("zenity");
    const std::string detail = ran.err.substr(0, ran.err.size() - 1);
    auto log = readAll(b.log());
    if (r.args.empty()) {
      ASSERT_TRUE(log) << "the detail goes into the log";
      EXPECT_EQ(log->substr(0, 1), "[");
      EXPECT_EQ(log->substr(20, 2), "] ") << *log;
      EXPECT_EQ(log->substr(22), detail + "\n");
      EXPECT_EQ(std::count(log->begin(), log->end(), '['), 1) << *log;
    } else {
      EXPECT_FALSE(log) << "--check asks, and writes nothing";
    }
    if (r.shownBy == "notify-send") {
      EXPECT_EQ(notified, "-u\ncritical\n-a\nLumavesta\nLumavesta başlatılamadı\n" + text + "\n");
      EXPECT_FALSE(dialog) << "one way of showing is enough";
    } else if (r.shownBy == "zenity") {
      EXPECT_EQ(dialog, "--error\n--no-markup\n--title=Lumavesta başlatılamadı\n--text=" + text + "\n");
    } else {
      EXPECT_FALSE(notified);
      EXPECT_FALSE(dialog);
    }
  }
}

TEST(AppRun, BundleWithoutTheTerminal) {
  Bundle b;
  fs::remove(b.app / "bin/lumavesta");
  auto ran = b.run({"--check"});
  EXPECT_EQ(ran.exit, 3);
  EXPECT_EQ(ran.err, "Lumavesta başlatılamadı: " + (b.app / "bin/lumavesta").string() +
                         " bulunamadı. Lumavesta'yı yeniden kurun.\n");
}

// Depends of runtime.control as package names.
std::vector<std::string> dependsNames(const std::string& control) {
  std::vector<std::string> names;
  auto at = control.find("Depends: ");
  if (at == std::string::npos) return names;
  std::istringstream in(control.substr(at + 9, control.find('\n', at) - at - 9));
  for (std::string item; std::getline(in, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    names.push_back(item.substr(0, item.find_first_of(" |")));
  }
  return names;
}

// cmake --install: the real terminal's libraries resolve here, and the list of its packages was
// read from its binaries, names of packages installed on this machine, unzip last.
TEST(InstalledBundle, RuntimeListAndCheck) {
  if (!LV_HAS_TERMINAL) GTEST_SKIP() << "the terminal is not built (no GTK 4 / WebKitGTK 6.0)";
  TempDir to;
  const fs::path b = to.file("Lumavesta.app");
  auto installed = lvtest::run({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", b.string()});
  ASSERT_EQ(installed.exit, 0) << installed.err;

  auto check = lvtest::run({(b / "AppRun").string(), "--check"});
  EXPECT_EQ(check.exit, 0) << check.err;

  auto control = readAll(b / "Resources/runtime.control").value_or("");
  EXPECT_EQ(control.substr(0, control.find('\n')), "Architecture: " + hostArch());
  auto names = dependsNames(control);
  ASSERT_FALSE(names.empty()) << control;
  EXPECT_EQ(names.back(), "unzip");
  EXPECT_NE(std::find(names.begin(), names.end(), "locales"), names.end()) << "the kiosk session's locale: " << control;
  for (auto must : {"libgtk-4-1", "libwebkitgtk-6.0-4", "libjavascriptcoregtk-6.0-1", "libcurl4", "libssl3",
                    "libglib2.0-0", "libc6"})
    EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must << " in " << control;
  for (auto& n : names) {
    auto q = lvtest::run({"dpkg-query", "-W", "-f=${Status}", n});
    EXPECT_EQ(q.out, "install ok installed") << n;
  }
  // The kiosk package's own list: what the kiosk launcher runs.
  EXPECT_NE(control.find("\nKiosk-Depends: cage, xwayland\n"), std::string::npos) << control;
}

// A bundle folder for release with the given runtime.control, and a publisher's key.
struct Publisher {
  TempDir dir;
  fs::path app = dir.file("Lumavesta.app");
  fs::path out = dir.file("out");
  explicit Publisher(const std::optional<std::string>& control) {
    fs::create_directories(app / "Resources");
    writeAll(app / "AppRun", "#!/bin/sh\n", fs::perms(0755));
    if (control) writeAll(app / "Resources/runtime.control", *control);
    auto k = lvtest::run({LV_TOOL, "keygen", dir.file("keys")});
    if (k.exit != 0) throw std::runtime_error("keygen: " + k.err);
    fs::copy_file(dir.file("keys/update.pub"), app / "Resources/update.pub");
  }
  Ran release() const {
    return lvtest::run({LV_TOOL, "release", "--key", dir.file("keys/update.key"), "--version", "2.0.1",
                        "--base-url", "https://guncelleme.example", app.string(), out.string()});
  }
  fs::path zip() const { return out / "orbeno-terminal/Lumavesta-2.0.1-linux-x86_64.zip"; }
};

TEST(Release, WritesTheRuntimeAndKioskPackages) {
  const std::string depends = "libc6 (>= 2.34), libgtk-4-1 (>= 4.0.0), libfoo1 | libfoo-alt1, unzip";
  Publisher p("Architecture: arm64\nDepends: " + depends + "\nKiosk-Depends: cage, xwayland\n");
  auto r = p.release();
  ASSERT_EQ(r.exit, 0) << r.err;

  struct Deb {
    const char* label;
    std::string depends;
    std::string control;  // the control archive's listing
  } debs[] = {{"runtime", depends, "./\n./control\n./postinst\n"},
              {"kiosk", "lumavesta-runtime (= 2.0.1), cage, xwayland", "./\n./control\n"}};
  for (auto& d : debs) {
    SCOPED_TRACE(d.label);
    const std::string package = std::string("lumavesta-") + d.label;
    const fs::path deb = p.out / (package + "_2.0.1_arm64.deb");
    ASSERT_TRUE(fs::exists(deb)) << r.out;
    EXPECT_NE(r.out.find(std::string(d.label) + " package: wrote " + deb.string()), std::string::npos) << r.out;
    struct Field {
      const char* name;
      std::string value;
    } fields[] = {{"Package", package}, {"Version", "2.0.1"}, {"Architecture", "arm64"}, {"Depends", d.depends}};
    for (auto& f : fields) EXPECT_EQ(lvtest::run({"dpkg-deb", "-f", deb.string(), f.name}).out, f.value + "\n");
    // No files of the terminal: the control file, and for the runtime the one script that
    // generates the kiosk session's locale after locales is configured.
    auto listing = lvtest::run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -t", "sh", deb.string()});
    EXPECT_EQ(listing.out, "./\n");
    auto control = lvtest::run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar -t", "sh", deb.string()});
    EXPECT_EQ(control.out, d.control);
  }
  const fs::path runtimeDeb = p.out / "lumavesta-runtime_2.0.1_arm64.deb";
  auto mode = lvtest::run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar -tv ./postinst", "sh", runtimeDeb.string()});
  EXPECT_NE(mode.out.find("-rwxr-xr-x root/root"), std::string::npos) << mode.out;
  auto script =
      lvtest::run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar -xO ./postinst", "sh", runtimeDeb.string()});
  EXPECT_NE(script.out.find("locale-gen"), std::string::npos) << script.out;
  EXPECT_NE(script.out.find("tr_TR.UTF-8 UTF-8"), std::string::npos) << script.out;
  EXPECT_EQ(lvtest::run({"sh", "-n", "-c", script.out}).exit, 0) << script.out;
  EXPECT_NE(r.out.find("install with apt-get install ./lumavesta-runtime_2.0.1_arm64.deb "
                       "./lumavesta-kiosk_2.0.1_arm64.deb\n"),
            std::string::npos)
      << r.out;

  // The installed bundle keeps the list: AppRun names the packages from it.
  auto zipped = lvtest::run({"unzip", "-Z1", p.zip().string()});
  EXPECT_NE(zipped.out.find("Lumavesta.app/Resources/runtime.control\n"), std::string::npos) << zipped.out;
}

TEST(Release, RuntimeListMissingOrBroken) {
  struct Row {
    const char* what;
    std::optional<std::string> control;
    int exit;
    bool zip;  // the update package and manifest are written
  } rows[] = {
      {"no list: a release without the runtime package", std::nullopt, 0, true},
      {"no kiosk list: the runtime package alone", "Architecture: amd64\nDepends: unzip\n", 0, true},
      {"no Depends", "Architecture: amd64\n", 1, false},
      {"no Architecture", "Depends: unzip\n", 1, false},
      {"an architecture that is no Debian name", "Architecture: amd64/../x\nDepends: unzip\n", 1, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Publisher p(r.control);
    auto ran = p.release();
    EXPECT_EQ(ran.exit, r.exit) << ran.err;
    EXPECT_EQ(fs::exists(p.zip()), r.zip);
    EXPECT_EQ(fs::exists(p.out / "orbeno-terminal/latest.json"), r.zip);
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p.out, ec)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".deb") continue;
      // Only a list without the kiosk line makes a package, and that is the runtime's alone.
      EXPECT_TRUE(r.exit == 0 && r.control && name == "lumavesta-runtime_2.0.1_amd64.deb") << name;
    }
    if (r.exit == 0 && r.control) {
      EXPECT_NE(ran.err.find("names no Kiosk-Depends: no kiosk package written"), std::string::npos) << ran.err;
    }
    if (!r.control) {
      EXPECT_NE(ran.err.find("no runtime package written"), std::string::npos) << ran.err;
    }
  }
}

}  // namespace
