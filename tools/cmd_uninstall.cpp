// lumavesta-tool uninstall: removes what install made for this user (or, with --kiosk USER, the
// kiosk session of a dedicated machine). The data folder with the saved address and the log
// stays unless --purge is given, so a later install connects straight to the same register.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/io.h"
#include "tools/files.h"
#include "tools/install_paths.h"
#include "tools/kiosk_home.h"
#include "tools/run.h"
#include "tools/tool.h"
#include "tools/trust.h"

namespace cmd_uninstall {
namespace {

namespace fs = std::filesystem;
using tool::removeAll;

// A process's state letter and parent, from /proc/PID/stat; none when it has gone or cannot be read.
struct ProcStat {
  char state;
  pid_t parent;
};
std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  const auto close = line.rfind(')');  // the program's name, in brackets, may hold anything
  if (!st || close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return ProcStat{state.empty() ? '?' : state[0], static_cast<pid_t>(parent)};
}

// The running processes whose program is a file in the bundle (the terminal, or a tool of it),
// found by /proc/PID/exe, other than this one and those it runs under; zombies have ended. A
// program whose file an update replaced is shown with " (deleted)" after its old path.
std::vector<std::pair<pid_t, std::string>> runningFrom(const std::string& bundle) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(bundle, ec);
  const std::string below = (ec ? fs::path(bundle) : canonical).string() + "/";
  std::vector<pid_t> mine;
  for (pid_t p = ::getpid(); p > 1;) {
    mine.push_back(p);
    const auto st = procStat(p);
    if (!st) break;
    p = st->parent;
  }
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (std::find(mine.begin(), mine.end(), pid) != mine.end()) continue;
    std::error_code linkEc;
    std::string exe = fs::read_symlink(e.path() / "exe", linkEc).string();
    if (linkEc) continue;  // another user's, or a kernel thread
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (!exe.starts_with(below)) continue;
    const auto st = procStat(pid);
    if (!st || st->state == 'Z') continue;
    out.emplace_back(pid, exe);
  }
  return out;
}

bool ended(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto st = procStat(pid);
    if (!st || st->state == 'Z') return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Ends what runs from the bundle before it is removed: a bundle taken away under a running
// terminal leaves it running without its files, its update half done. SIGTERM first (the terminal
// ends as when its window is closed), SIGKILL for one that is still there after 5 s. A process that
// cannot be ended is refused with its number and program, before anything is removed.
std::vector<std::string> endRunning(const std::string& bundle) {
  std::vector<std::string> done;
  for (const auto& [pid, exe] : runningFrom(bundle)) {
    const std::string which = "process " + std::to_string(pid) + ", " + exe;
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
      throw std::runtime_error("the terminal is running (" + which + ") and cannot be ended by this user: " +
                               g_strerror(errno) + "; end it, then uninstall again. The bundle is left in place");
    if (ended(pid, std::chrono::seconds(5))) {
      done.push_back("ended the running terminal (" + which + ")");
      continue;
    }
    ::kill(pid, SIGKILL);
    if (!ended(pid, std::chrono::seconds(5)))
      throw std::runtime_error("the terminal is running (" + which + ") and did not end on SIGTERM or SIGKILL; "
                               "the bundle is left in place");
    done.push_back("killed the running terminal (" + which + "): it did not end on SIGTERM within 5 s");
  }
  return done;
}

bool removeFile(const std::string& path) {
  std::error_code ec;
  return fs::remove(path, ec);
}

// The web engine's shared cache folder (~/.cache/webkitgtk) holds, for every program that runs the
// engine without folders of its own, their caches and state; for the terminal, which has its own,
// only the empty file at-spi-bus on which the engine's sandbox mounts the accessibility bus. It goes
// with --purge only when that is all it holds: anything else there is another program's.
constexpr char sharedEngineCache[] = "webkitgtk";
bool onlyTheTerminals(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code sizeEc;
    if (e.path().filename() != "at-spi-bus" || !e.is_regular_file(sizeEc) || e.is_symlink(sizeEc) ||
        fs::file_size(e.path(), sizeEc) != 0)
      return false;
  }
  return !ec;
}

std::string dataNote(const std::string& data, bool purge) {
  std::string note;
  if (purge) {
    const std::string name = tool::paths::engineName;
    const std::vector<std::string> folders = {data, std::string(g_get_user_data_dir()) + "/" + name,
                                              std::string(g_get_user_cache_dir()) + "/" + name};
    for (const auto& f : folders) {
      if (!fs::exists(fs::symlink_status(f))) continue;
      removeAll(f);
      note += "; removed " + std::string(f == data ? "the data folder " : "") + f;
    }
    const std::string shared = std::string(g_get_user_cache_dir()) + "/" + sharedEngineCache;
    if (onlyTheTerminals(shared)) {
      removeAll(shared);
      note += "; removed " + shared;
    } else if (fs::exists(fs::symlink_status(shared))) {
      note += "; kept " + shared + " (other programs' web engine data is in it)";
    }
  } else if (fs::exists(data)) {
    note = "; kept the data folder " + data + " (--purge removes it and the web engine's folders)";
  }
  return note;
}

// The folder that holds folder/name of the kiosk user's home when there is such an entry, each
// component checked on the way as install checks it.
std::optional<io::Fd> holder(const tool::paths::Kiosk& k, const std::string& root,
                             const std::vector<std::string>& folder, const std::string& name, const std::string& path) {
  auto dir = tool::home::openIn(k, root, folder, false);
  if (!dir || !tool::home::entry(k, dir->get(), name, path)) return std::nullopt;
  return dir;
}

// Removes name from the folder dir of the kiosk user's home, as the user.
void removeAsUser(const tool::paths::Kiosk& k, int dir, const std::string& name, const std::string& path) {
  tool::home::asUser(k, dir, [&] {
    std::error_code ec;
    fs::remove_all(name, ec);
    if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
  });
}

// The session stops and leaves the boot before its unit goes: a unit removed under a running
// session would keep the console until the next reboot. On another root (--root) nothing runs,
// and systemctl only takes the unit out of that system's boot.
std::vector<std::string> stopSession(const std::string& root) {
  std::vector<std::string> done;
  if (!tool::onPath("systemctl")) return done;
  const std::string unit = tool::paths::kioskUnit;
  int status = 0;
  if (root == "/") {
    const std::string said =
        tool::run({"systemctl", "disable", "--now", unit}, {.check = false, .status = &status});
    if (status != 0) throw std::runtime_error("systemctl disable --now " + unit + " failed, nothing removed: " + said);
    done.push_back("stopped and disabled " + unit);
  } else {
    const std::string said =
        tool::run({"systemctl", "--root=" + root, "disable", unit}, {.check = false, .status = &status});
    if (status != 0) throw std::runtime_error("systemctl --root disable " + unit + " failed, nothing removed: " + said);
    done.push_back("disabled " + unit + " in " + root);
  }
  return done;
}

int kiosk(const std::string& user, const std::string& root, bool purge) {
  if (root == "/" && ::geteuid() != 0) throw std::runtime_error("--kiosk changes the machine: run it as root");
  auto k = tool::paths::forKiosk(user, root);
  const std::string home = tool::paths::underRoot(root, k.home);
  // The home is checked before anything changes, so a refusal leaves the session as it was.
  auto bundle = holder(k, root, tool::paths::bundleParent(), tool::paths::bundleName, k.bundle);
  struct Purged {
    std::optional<io::Fd> dir;
    std::string name, path;
  };
  std::vector<Purged> purged;
  if (purge) {
    auto add = [&](std::vector<std::string> folder, const std::string& name) {
      std::string path = home;
      for (auto& f : folder) path += "/" + f;
      path += "/" + name;
      purged.push_back({holder(k, root, folder, name, path), name, path});
    };
    const auto& data = tool::paths::dataFolder();
    add({data.begin(), data.end() - 1}, data.back());
    for (const auto& [folder, name] : tool::paths::engineFolders()) add(folder, name);
    if (onlyTheTerminals(home + "/.cache/" + sharedEngineCache)) add({".cache"}, sharedEngineCache);
  }
  const bool had = fs::exists(k.unit);
  std::vector<std::string> done;
  if (had) done = stopSession(root);
  // A terminal started from the bundle outside the session (by hand, from a console).
  if (root == "/" && bundle)
    for (auto& d : endRunning(k.bundle)) done.push_back(std::move(d));
  removeFile(k.wants);
  removeFile(k.unit);
  if (had) done.push_back("removed " + k.unit);
  std::error_code ec;
  // Only the mask that install put there: a link to /dev/null.
  const bool masked = fs::is_symlink(k.getty) && fs::read_symlink(k.getty, ec) == "/dev/null";
  if (masked) removeFile(k.getty);
  if (bundle) {
    removeAsUser(k, bundle->get(), tool::paths::bundleName, k.bundle);
    done.push_back("removed " + k.bundle);
  }
  for (auto& f : purged) {
    if (!f.dir) continue;
    removeAsUser(k, f.dir->get(), f.name, f.path);
    done.push_back("removed " + f.path);
  }
  if (!purge && fs::exists(k.data)) done.push_back("kept the data folder " + k.data + " (--purge removes it)");
  // Root's copy of the tool that install --kiosk left for the administrator goes with the session.
  const std::string rootTool = tool::paths::underRoot(root, tool::trust::rootCopy);
  if (removeFile(rootTool)) done.push_back("removed " + rootTool);
  if (root == "/" && tool::onPath("systemctl")) {
    tool::run({"systemctl", "daemon-reload"}, {.check = false});
    // The console's login prompt comes back now, not only after a reboot.
    if (masked) {
      int status = 0;
      tool::run({"systemctl", "start", "getty@tty1.service"}, {.check = false, .status = &status});
      done.push_back(status == 0 ? "started the login prompt on tty1"
                                 : "the login prompt on tty1 could not be started (it comes back at the next boot)");
    }
  } else if (masked) {
    done.push_back("unmasked the login prompt on tty1");
  }
  if (!had && done.empty()) {
    std::printf("no kiosk session for %s: nothing to do\n", user.c_str());
    return 0;
  }
  std::printf("%s %s:\n", had ? "removed the kiosk session of" : "no kiosk session for", user.c_str());
  for (const auto& d : done) std::printf("  %s\n", d.c_str());
  return 0;
}

int uninstallCmd(const tool::Args& args) {
  auto p = tool::parse(args, {"--purge"}, {"--kiosk", "--root"});
  tool::expect(p, 0);
  if (auto user = p.value("--kiosk")) return kiosk(*user, p.value("--root").value_or("/"), p.has("--purge"));
  if (p.has("--root")) throw tool::Usage("--root goes with --kiosk");

  const auto u = tool::paths::forThisUser();
  const bool had = fs::exists(u.bundle);
  if (had)
    for (const auto& d : endRunning(u.bundle)) std::printf("%s\n", d.c_str());
  removeAll(u.bundle);
  bool entries = removeFile(u.entry);
  entries |= removeFile(u.autostart);
  for (size_t i = 1; i < u.icons.size(); i += 2) removeFile(u.icons[i]);
  std::printf("%s%s\n",
              had || entries ? ("removed " + u.bundle + " and its menu and autostart entries").c_str()
                             : ("nothing installed in " + u.bundle).c_str(),
              dataNote(u.data, p.has("--purge")).c_str());
  return 0;
}

tool::Register reg({"uninstall", "[--purge] [--kiosk USER [--root DIR]]",
                    "remove what install made (the bundle in ~/.local/opt, the menu, autostart and icon files, or "
                    "with --kiosk the kiosk session, stopped first), ending a terminal that runs from the bundle first; "
                    "the data folder and the web engine's data and cache "
                    "stay unless --purge",
                    uninstallCmd});

}  // namespace
}  // namespace cmd_uninstall
