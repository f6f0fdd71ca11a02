#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/gptr.h"
#include "core/io.h"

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
  const auto text = readSmall(bundle() + "/Info.json");
  return (text ? versionOf(*text) : std::nullopt).value_or("0.0.0");
}

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The values below are never destroyed: a worker thread (a search, a check) may still log
// while the process exits, and must never read a path whose memory was already given back.
const std::string& keep(std::string value) { return *new std::string(std::move(value)); }

// The file that a new server file is written into, in the data folder: an unnamed one where
// the filesystem has them (tmp stays empty), else a named temporary file whose path goes to tmp.
io::Fd draft(const std::string& path, std::string& tmp) {
  // Owner only: the address tells where the shop's register is.
  io::Fd fd(::open(dir().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string pattern = path + ".XXXXXX";
  fd = io::Fd(::mkostemp(pattern.data(), O_CLOEXEC));  // 0600
  if (!fd) return fd;
  tmp = pattern;
  return fd;
}

// Names the unnamed draft fd beside path, with a name no running process uses; one left by a
// process that died at this step is taken over. Sets tmp on success.
bool nameDraft(int fd, const std::string& path, std::string& tmp) {
  static std::atomic<unsigned> serial{0};
  const std::string candidate = path + "." + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tmp = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
    ::unlink(candidate.c_str());
  }
  return false;
}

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
  const std::string stamp = localText(unixSeconds, "%Y-%m-%d %H:%M:%S");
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
  const std::string line = logLine(message, unixNow());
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

void replaceFile(const std::string& path, std::string_view content) {
  // A file someone made read-only is left as it is, like any other failed write.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return;

  // Flushed before the rename, and the folder after it: after a crash or power cut the file
  // holds the whole old content or the whole new one. An unnamed draft is named only after
  // its flush, so a crash while it is written leaves nothing behind in the data folder.
  std::string tmp;
  io::Fd fd = draft(path, tmp);
  if (!fd) return;
  bool ok = io::writeAll(fd.get(), content) && ::fsync(fd.get()) == 0 &&
            (!tmp.empty() || nameDraft(fd.get(), path, tmp));
  fd.reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return;
  }
  io::Fd folder(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
}

std::optional<std::string> versionOf(std::string_view infoJson) {
  const auto info = nlohmann::json::parse(infoJson, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  const auto it = info.find("CFBundleShortVersionString");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> readSmall(const std::string& path, std::size_t max) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return std::nullopt;
  }
}

}  // namespace T
