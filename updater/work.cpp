// The work folder of one installation: made private and new, locked while in use, swept when a
// terminal left it behind; and the new files written into it.
#include "updater/work.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/clock.h"
#include "core/gptr.h"
#include "updater/package.h"
#include "updater/rollback.h"

namespace Updater {
namespace {

GPtr<GError> errnoError(int err, const std::string& what, const std::string& path) {
  return GPtr<GError>(g_error_new(G_FILE_ERROR, g_file_error_from_errno(err), "%s “%s”: %s", what.c_str(),
                                  path.c_str(), g_strerror(err)));
}

}  // namespace

std::string describe(const GError* e) {
  return std::string(g_quark_to_string(e->domain)) + " " + std::to_string(e->code) + ": " + e->message;
}

std::string fileError(int err, const std::string& what, const std::string& path) {
  return describe(errnoError(err, what, path).get());
}

// A new file in the private work folder: created here and now, never opened through a link.
io::Fd createNew(const std::string& path) {
  return io::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Writes data to the new file path; empty, or what went wrong.
std::string writeNew(const std::string& path, std::string_view data) {
  io::Fd fd = createNew(path);
  if (!fd) return fileError(errno, "Failed to create file", path);
  errno = 0;
  const bool written = io::writeAll(fd.get(), data);
  const int writeErr = errno ? errno : EIO;
  const bool closed = fd.close();
  if (!written) return fileError(writeErr, "Failed to write file", path);
  if (!closed) return fileError(errno, "Failed to write file", path);
  return {};
}

Work::Work() {
  // Private and new: the time keeps the folder's name readable, the random part makes it one
  // that nobody could have prepared, and mkdtemp fails rather than reuse a folder.
  std::string w = std::string(g_get_tmp_dir()) + "/" + workPrefix +
                  std::to_string(T::unixNow()) + "-XXXXXX";
  if (!g_mkdtemp_full(w.data(), 0700)) {
    error_ = fileError(errno, "Failed to create folder", w);
    return;
  }
  path_ = std::move(w);
  // Released with the process, however it ends: a folder nobody locks has been left behind. A
  // lock that cannot be had only leaves this folder to a sweep of another run.
  lock_ = io::Fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock_) ::flock(lock_.get(), LOCK_EX | LOCK_NB);
}

Work::~Work() {
  if (path_.empty() || kept_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void sweep() {
  try {
    const std::string tmp = g_get_tmp_dir();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(workPrefix)) continue;
      const std::string w = tmp + "/" + name;
      io::Fd fd(::open(w.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      // In use by a Work of a running terminal, or an installer script's.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || kindOf(w + "/" + scriptFile) != Kind::none) continue;
      std::error_code gone;
      std::filesystem::remove_all(w, gone);
    }
  } catch (...) {
    // Out of memory: what was left stays for the next start.
  }
}

}  // namespace Updater
