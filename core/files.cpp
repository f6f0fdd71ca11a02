#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/gptr.h"
#include "core/io.h"
#include "core/t.h"

namespace T {
namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string exePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string readVersion() {
  if (bundle().empty()) return "0.0.0";
  std::ifstream in(bundle() + "/Info.json", std::ios::binary);
  if (!in) return "0.0.0";
  std::stringstream ss;
  ss << in.rdbuf();
  auto info = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!info.is_object()) return "0.0.0";
  auto it = info.find("CFBundleShortVersionString");
  if (it == info.end() || !it->is_string()) return "0.0.0";
  return it->get<std::string>();
}

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The values below are never destroyed: a worker thread (a search, a check) may still log
// while the process exits, and must never read a path whose memory was already given back.
const std::string& keep(std::string value) { return *new std::string(std::move(value)); }

}  // namespace

const std::string& bundle() {
  static const std::string& b = keep(parentOf(parentOf(exePath())));
  return b;
}

const std::string& version() {
  static const std::string& v = keep(readVersion());
  return v;
}

const std::string& res() {
  static const std::string& r = keep([] {
    std::string p = bundle().empty() ? std::string() : bundle() + "/Resources";
    return !p.empty() && isDir(p) ? p : std::string();
  }());
  return r;
}

const std::string& dir() {
  static const std::string& d = keep([] {
    std::string p = std::string(g_get_user_data_dir()) + "/Lumavesta";
    // Created once per run, for the user alone: the log holds whole failed addresses, whose
    // queries may carry session tokens. A failure shows up later as lost writes, never here.
    g_mkdir_with_parents(p.c_str(), 0700);
    // A folder that an earlier version made 0755 is closed too, which also closes the files in
    // it; only the user's own real folder is touched, never the target of a link.
    io::Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::fchmod(fd.get(), 0700);
    return p;
  }());
  return d;
}

const std::string& serverFile() {
  static const std::string& f = keep(dir() + "/server.txt");
  return f;
}

const std::string& logPath() {
  static const std::string& f = keep(dir() + "/garson-log.txt");
  return f;
}

std::string logLine(std::string_view message, std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += stamp;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void log(std::string_view message) {
  const std::string line = logLine(message, static_cast<std::int64_t>(std::time(nullptr)));
  const std::string& path = logPath();
  // O_APPEND makes each write land whole at the end, across threads and processes. The file
  // is created only when missing (O_EXCL), so an existing log is never truncated or replaced,
  // and one that cannot be opened for writing stays untouched.
  io::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    fd = io::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) fd = io::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (fd) io::writeAll(fd.get(), line);
}

}  // namespace T
