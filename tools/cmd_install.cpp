// lumavesta-tool install: puts the bundle this tool belongs to (an unpacked release) where the
// terminal runs and updates itself for a user, with its menu entry and icon, and optionally an
// autostart entry; or, as root with --kiosk USER, sets a dedicated machine up to log USER in on
// the first console straight into the kiosk session (cage, full screen).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/t.h"
#include "tools/place.h"
#include "tools/run.h"
#include "tools/sign.h"
#include "tools/tool.h"

namespace {

namespace fs = std::filesystem;
using tool::place::removeAll;
using tool::run;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// One argument of a desktop entry's Exec key: quoted where the format reserves a character,
// then escaped as the key's string value.
std::string execArg(const std::string& arg) {
  if (arg.find('\n') != std::string::npos) fail("a path with a line feed cannot go into a desktop entry");
  std::string quoted;
  if (arg.find_first_of(" \t\"'\\><~|&;$*?#()`%") == std::string::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string stringValue(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The bundle's desktop entry, starting the launcher at its installed place.
std::string desktopEntry(const std::string& bundleEntry, const std::string& appRun) {
  std::istringstream in(bundleEntry);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TryExec=", 0) == 0) continue;
    if (line.rfind("Exec=", 0) == 0) {
      out += "TryExec=" + stringValue(appRun) + "\n";
      line = "Exec=" + execArg(appRun);
    }
    out += line + "\n";
  }
  return out;
}

// The bundle this tool runs from: {B}/bin/lumavesta-tool.
std::string ownBundle() {
  const std::string b = T::bundle();
  if (b.size() <= 4 || b.compare(b.size() - 4, 4, ".app") != 0 || !fs::exists(b + "/AppRun") ||
      !fs::exists(b + "/bin/lumavesta"))
    fail("run this from an unpacked release: " + b + " is not a Lumavesta bundle (a .app folder with AppRun and "
         "bin/lumavesta)");
  return b;
}

// The launcher tells whether the terminal can run here (its libraries are found) when it
// knows --check; an older launcher without it is taken as it is.
void checkRuns(const std::string& bundle) {
  const std::string appRun = bundle + "/AppRun";
  if (tool::readFile(appRun).find("--check") == std::string::npos) return;
  int status = 0;
  std::string said = run({"timeout", "60", appRun, "--check"}, {.check = false, .status = &status});
  if (status != 0)
    fail("the terminal cannot run on this machine, nothing installed (" + appRun + " --check: " +
         (said.empty() ? "exit status " + std::to_string(status) : said) + ")");
}

// Puts a copy of from at to, replacing what is there only once the copy is whole.
void placeBundle(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::exists(to) && fs::equivalent(from, to, ec)) return;  // run from the installed copy
  fs::create_directories(fs::path(to).parent_path());
  const std::string fresh = to + ".new", old = to + ".old";
  removeAll(fresh);
  removeAll(old);
  run({"cp", "-a", "--", from, fresh});
  const bool had = fs::exists(to);
  if (had) fs::rename(to, old);
  std::error_code moved;
  fs::rename(fresh, to, moved);
  if (moved) {
    // The installed terminal must not disappear because the new copy could not take its place.
    if (had) fs::rename(old, to, ec);
    removeAll(fresh);
    fail("cannot put the new copy at " + to + ": " + moved.message());
  }
  removeAll(old);
}

void copyIcons(const std::string& bundle, const std::vector<std::string>& icons) {
  for (size_t i = 0; i + 1 < icons.size(); i += 2) {
    if (!fs::exists(bundle + "/" + icons[i])) continue;
    fs::create_directories(fs::path(icons[i + 1]).parent_path());
    fs::copy_file(bundle + "/" + icons[i], icons[i + 1], fs::copy_options::overwrite_existing);
  }
}

std::string kioskUnitText(const tool::place::Kiosk& k) {
  const std::string launcher = k.home + "/.local/opt/" + tool::place::bundleName + "/kiosk";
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
         "ExecStart=" + tool::place::unitArg(launcher) + "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void symlinkAt(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_symlink(target, at);
}

int kiosk(const std::string& user, const std::string& root, const std::string& bundle) {
  if (root == "/" && ::geteuid() != 0) fail("--kiosk sets the machine up: run it as root");
  auto k = tool::place::forKiosk(user, root);
  if (!fs::exists(bundle + "/kiosk")) fail(bundle + " has no kiosk launcher; install a newer release");
  placeBundle(bundle, k.bundle);
  // The user owns the bundle and its parent folders in the home, so updates can replace it.
  const std::string owner = std::to_string(k.uid) + ":" + std::to_string(k.gid);
  const fs::path opt = fs::path(k.bundle).parent_path();
  run({"chown", "-R", owner, k.bundle});
  run({"chown", owner, opt.string(), opt.parent_path().string()});
  tool::writeFile(k.unit, kioskUnitText(k));
  symlinkAt(std::string("/etc/systemd/system/") + tool::place::kioskUnit, k.wants);
  // The session takes the first console; no login prompt competes for it.
  symlinkAt("/dev/null", k.getty);
  if (root == "/" && g_find_program_in_path("systemctl")) run({"systemctl", "daemon-reload"}, {.check = false});
  std::printf("installed the kiosk session: %s logs in on tty1 into %s/kiosk (%s); reboot to start it\n",
              user.c_str(), (k.home + "/.local/opt/" + tool::place::bundleName).c_str(), k.unit.c_str());
  return 0;
}

int installCmd(const tool::Args& args) {
  auto p = tool::parse(args, {"--autostart"}, {"--kiosk", "--root"});
  tool::expect(p, 0);
  const std::string bundle = ownBundle();
  checkRuns(bundle);
  if (auto user = p.value("--kiosk")) return kiosk(*user, p.value("--root").value_or("/"), bundle);
  if (p.has("--root")) throw tool::Usage("--root goes with --kiosk");

  const auto u = tool::place::forThisUser();
  placeBundle(bundle, u.bundle);
  copyIcons(u.bundle, u.icons);
  const std::string entry = desktopEntry(tool::readFile(u.bundle + "/" + tool::place::appId + ".desktop"),
                                         u.bundle + "/AppRun");
  tool::writeFile(u.entry, entry);
  std::error_code ec;
  if (p.has("--autostart"))
    tool::writeFile(u.autostart, entry);
  else
    fs::remove(u.autostart, ec);
  std::string version = "0.0.0";
  auto info = tool::readFile(u.bundle + "/Info.json");
  auto j = nlohmann::json::parse(info, nullptr, false);
  if (j.is_object() && j.contains("CFBundleShortVersionString") && j["CFBundleShortVersionString"].is_string())
    version = j["CFBundleShortVersionString"];
  std::printf("installed Lumavesta %s in %s, menu entry %s%s\n", version.c_str(), u.bundle.c_str(), u.entry.c_str(),
              p.has("--autostart") ? (", autostart " + u.autostart).c_str() : "");
  return 0;
}

tool::Register reg({"install", "[--autostart] | --kiosk USER [--root DIR]",
                    "copy this bundle to ~/.local/opt/Lumavesta.app (replacing an installed one), with its menu "
                    "entry and icon, and with --autostart an entry that starts it at login; as root, --kiosk USER "
                    "makes this machine log USER in on tty1 straight into the full-screen kiosk session",
                    installCmd});

}  // namespace
