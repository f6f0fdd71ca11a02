// lumavesta-tool rapor: one zip with what the vendor's technical service needs to look at a
// terminal that misbehaves: the installation, the log's end, the saved address and a check of it
// now, the update state, the kiosk session's status and journal, the runtime package and the
// library check, the machine. Never the web engine's storage (cookies, local storage) and never
// a key: only the files named here are read.
//
// For another user (--user, as root) everything of that user's is read and run as the user, in a
// child process that writes into a folder it was handed by descriptor: a link the user planted in
// the data folder reaches only what the user may read anyway, and the zip stores links as links.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/clock.h"
#include "core/discovery.h"
#include "core/files.h"
#include "core/io.h"
#include "tools/check.h"
#include "tools/files.h"
#include "tools/install_paths.h"
#include "tools/kiosk_home.h"
#include "tools/run.h"
#include "tools/tool.h"
#include "updater/manifest.h"
#include "updater/rollback.h"

namespace cmd_rapor {
namespace {

using tool::fail;

constexpr std::size_t logLines = 5000;
constexpr std::size_t fileMax = 1024 * 1024;  // a data file past this is named, not copied
constexpr char top[] = "lumavesta-rapor";

// Writes a new file in the folder dir (never through a link; an existing name is an error).
void put(int dir, const std::string& name, const std::string& text) {
  io::Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !io::writeAll(fd.get(), text) || !fd.close()) fail("cannot write " + name + ": " + std::strerror(errno));
}

// The whole regular file name in dir, up to max bytes; absent when it is not there, is a link or
// anything but a regular file.
std::optional<std::string> slurp(int dir, const char* name, std::size_t max = fileMax) {
  io::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return tool::readFd(fd.get(), max);
}

// When the terminal last asked for the manifest and what came of it, as its updater noted it.
std::string lastCheck(int data) {
  const auto text = data >= 0 ? slurp(data, Updater::lastCheckFile, 4096) : std::nullopt;
  if (!text) return "none noted (the terminal has not checked since it was installed, or is older)";
  const std::string line = text->substr(0, text->find('\n'));
  const auto space = line.find(' ');
  char* end = nullptr;
  const long long t = std::strtoll(line.c_str(), &end, 10);
  if (space == std::string::npos || end != line.c_str() + space || t <= 0) return "unreadable: " + line;
  return T::utcText(t, "%Y-%m-%d %H:%M:%S UTC") + ", " + line.substr(space + 1);
}

// The last n lines of the log, read as a stream: the log is never rotated and may be large.
std::string tail(int dir, const char* name, std::size_t n, std::size_t* total) {
  io::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::deque<std::string> last;
  std::string line;
  *total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      line += buf[i];
      if (buf[i] != '\n') continue;
      last.push_back(std::move(line));
      line.clear();
      ++*total;
      if (last.size() > n) last.pop_front();
    }
  }
  if (!line.empty()) {
    last.push_back(line + "\n");
    ++*total;
    if (last.size() > n) last.pop_front();
  }
  std::string out;
  for (auto& l : last) out += l;
  return out;
}

// The last log line whose message begins with start, without its time; empty when none.
std::string lastLine(const std::string& log, const std::string& start) {
  std::string found;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    // "[yyyy-MM-dd HH:mm:ss] " is 22 bytes.
    if (end - at > 22 && log.compare(at + 22, start.size(), start) == 0) found = log.substr(at, end - at);
    at = end + 1;
  }
  return found;
}

// What a data file may hold: the terminal's own small files. A key has no business there and is
// left out wherever it came from.
bool sendable(const std::string& name, const std::string& content) {
  auto ends = [&](const char* s) {
    const std::size_t n = std::strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  return !ends(".key") && !ends(".pem") && content.find("PRIVATE KEY") == std::string::npos;
}

std::string section(const std::string& title, const std::string& body) {
  return "== " + title + "\n" + body + (body.empty() || body.back() == '\n' ? "" : "\n") + "\n";
}

// The user's part, run as the user: data is the data folder (or -1 when there is none), out the
// folder to write into.
void userPart(int data, int out, const std::string& dataPath, const std::string& bundle, const std::string& caFile) {
  std::string log;
  std::size_t total = 0;
  if (data >= 0) log = tail(data, "garson-log.txt", logLines, &total);
  put(out, "log-tail.txt", log);

  std::string about;
  about += "data folder: " + dataPath + (data >= 0 ? "\n" : " (not there)\n");
  about += "log lines: " + std::to_string(total) + " (the last " + std::to_string(std::min(total, logLines)) +
           " in log-tail.txt)\n";
  about += "rendering: " + lastLine(log, "çizim: ") + "\n";
  about += "started: " + lastLine(log, "Lumavesta ") + "\n";
  io::Fd bundleFd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto info = bundleFd ? slurp(bundleFd.get(), "Info.json") : std::nullopt;
  about += "bundle: " + bundle + (bundleFd ? "\n" : " (not there)\n");
  about += "bundle Info.json: " + (info ? *info : std::string("(none)\n"));
  put(out, "user.txt", about);

  // The terminal's own files in the data folder, each as it is.
  std::string update;
  if (data >= 0) {
    if (::mkdirat(out, "data", 0700) != 0) fail(std::string("cannot make data: ") + std::strerror(errno));
    io::Fd copies(::openat(out, "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    io::Fd listing(::dup(data));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (d) {
      listing.release();
      ::rewinddir(d);
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
      for (const auto& name : names) {
        if (name == "." || name == ".." || name == "garson-log.txt") continue;
        auto content = slurp(data, name.c_str());
        if (!content) {
          update += "data/" + name + ": left out (not a small regular file)\n";
          continue;
        }
        if (!sendable(name, *content)) {
          update += "data/" + name + ": left out (a key)\n";
          continue;
        }
        put(copies.get(), name, *content);
      }
    }
  }

  // The saved address, and whether it answers now, as the setup page would check it.
  std::string check;
  const auto saved = data >= 0 ? slurp(data, "server.txt") : std::nullopt;
  const std::string address = saved ? T::norm(*saved) : std::string();
  if (address.empty()) {
    check = "no saved address\n";
  } else {
    const auto refused = tool::runCheck(address, caFile);
    check = address + ": " + (refused ? *refused : std::string("ok (the server answers as a register or tenant)")) + "\n";
  }
  put(out, "check.txt", check);

  update += "last manifest check: " + lastCheck(data) + "\n";
  update += "last update line: " + lastLine(log, "güncelleme") + "\n";
  put(out, "update.txt", update);

  // The launcher's library check, as the user and never as root.
  std::string libs;
  const std::string apprun = bundle + "/AppRun";
  if (::access(apprun.c_str(), X_OK) == 0) {
    tool::Ran r = tool::spawn({"timeout", "60", apprun, "--check"});
    libs = r.started ? r.out + r.err + "exit status " + std::to_string(r.exit) + "\n" : r.error + "\n";
  } else {
    libs = apprun + ": not there\n";
  }
  put(out, "library-check.txt", libs);
}

std::string ran(const std::vector<std::string>& argv) {
  if (!tool::onPath(argv[0].c_str())) return argv[0] + ": not on this machine\n";
  tool::Ran r = tool::spawn(argv);
  if (!r.started) return r.error + "\n";
  return r.out + r.err + (r.exit == 0 ? "" : "(exit status " + std::to_string(r.exit) + ")\n");
}

std::string stamp() { return T::localText(T::unixNow(), "%Y%m%d-%H%M%S"); }

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--find"}, {"--user", "--root", "--ca"});
  if (p.pos.size() > 1) tool::expect(p, 1);
  const std::string outPath = p.pos.empty() ? "lumavesta-rapor-" + stamp() + ".zip" : p.pos[0];
  if (::access(outPath.c_str(), F_OK) == 0) throw tool::Usage(outPath + " is already there: name another file");
  const std::string caFile = p.value("--ca").value_or("");
  const std::string root = p.value("--root").value_or("/");
  if (p.has("--root") && !p.has("--user")) throw tool::Usage("--root goes with --user");
  if (!tool::onPath("zip")) fail("zip is not on this machine (apt-get install zip)");

  std::optional<tool::paths::Kiosk> k;
  std::string dataPath, bundle, unit;
  if (auto user = p.value("--user")) {
    k = tool::paths::forKiosk(*user, root);
    dataPath = k->data;
    bundle = k->bundle;
    unit = k->unit;
  } else {
    dataPath = T::dir();
    bundle = T::bundle();
    unit = tool::paths::unitFile(root);
  }

  // The staging folder: the tool's own, open to no one else.
  const tool::TempFolder staging("lumavesta-rapor-XXXXXX");
  if (staging.path().empty()) fail("cannot make a folder in " + std::string(g_get_tmp_dir()));
  const std::string& stage = staging.path();
  const std::string dir = stage + "/" + top;
  if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir((dir + "/user").c_str(), 0700) != 0)
    fail("cannot make the report's folders in " + stage);
  io::Fd outDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  io::Fd userDir(::open((dir + "/user").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!outDir || !userDir) fail("cannot open the report's folders in " + stage);

  std::string about;
  about += "tool version: " + T::version() + "\n";
  about += "platform: " + std::string(Updater::platformKey) + "\n";
  about += "user: " + (k ? k->user + " (uid " + std::to_string(k->uid) + ")" : std::to_string(::getuid())) + "\n";
  about += "bundle: " + bundle + "\n";
  about += "data folder: " + dataPath + "\n";
  put(outDir.get(), "about.txt", about);

  if (k) {
    auto data = tool::home::openIn(*k, root, tool::paths::dataFolder(), false);
    if (::geteuid() == 0 && ::fchown(userDir.get(), k->uid, k->gid) != 0)
      fail("cannot give the report's folder to " + k->user + ": " + std::strerror(errno));
    const int dataFd = data ? data->get() : -1;
    tool::home::asUser(*k, data ? data->get() : userDir.get(),
                       [&] { userPart(dataFd, userDir.get(), dataPath, bundle, caFile); });
  } else {
    io::Fd data(::open(dataPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    userPart(data ? data.get() : -1, userDir.get(), dataPath, bundle, caFile);
  }

  // Registers on the network, only when asked: the search broadcasts.
  if (p.has("--find")) {
    const auto found = T::findKasa();
    put(outDir.get(), "find.txt", T::toJson(found).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

  std::string kiosk;
  if (::access(unit.c_str(), F_OK) != 0) {
    kiosk = "no kiosk session on this machine (" + unit + " is not there)\n";
  } else {
    kiosk += section("systemctl status", ran({"systemctl", "status", "--no-pager", "--full", tool::paths::kioskUnit}));
    kiosk += section("journal of this boot",
                     ran({"journalctl", "-b", "-u", tool::paths::kioskUnit, "--no-pager", "-n", "5000", "-o", "short-iso"}));
  }
  put(outDir.get(), "kiosk.txt", kiosk);

  std::string system;
  utsname u{};
  if (::uname(&u) == 0)
    system += section("uname", std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine);
  io::Fd etc(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  io::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  system += section("os-release", etc ? slurp(etc.get(), "os-release").value_or("") : "");
  system += section("meminfo", proc ? slurp(proc.get(), "meminfo").value_or("") : "");
  system += section("runtime package",
                    ran({"dpkg-query", "-W", "-f=${Package} ${Version} ${Status}\n", "lumavesta-runtime"}));
  put(outDir.get(), "system.txt", system);

  // Links are stored as links (-y): nothing in the folder is followed.
  tool::run({"zip", "-q", "-r", "-y", "-X", "rapor.zip", top}, {.cwd = stage.c_str()});
  io::Fd made(::open((stage + "/rapor.zip").c_str(), O_RDONLY | O_CLOEXEC));
  io::Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) fail("cannot write " + outPath + ": " + std::strerror(errno));
  const std::string zip = made ? *tool::readFd(made.get()) : std::string();
  if (zip.empty() || !io::writeAll(out.get(), zip) || ::fsync(out.get()) != 0 || !out.close()) {
    const int err = errno;
    ::unlink(outPath.c_str());
    fail("cannot write " + outPath + ": " + std::strerror(err));
  }
  std::printf("wrote %s: send it to the technical service\n", outPath.c_str());
  return 0;
}

tool::Register reg({"rapor", "[--user USER [--root DIR]] [--find] [--ca FILE] [OUT.zip]",
                    "write a support report (the installation, the log's last 5000 lines, the saved address and a "
                    "check of it now, the update state, the kiosk session's status and journal, the runtime package, "
                    "the machine) into OUT.zip (default lumavesta-rapor-TIME.zip); --find adds a register search "
                    "(it broadcasts); never the web engine's storage or a key",
                    run});

}  // namespace
}  // namespace cmd_rapor
