// lumavesta-tool copy: a folder tree copied to a new folder and flushed to disk, every file and
// folder of it, before the command answers: what is then renamed into place is on the disk whole,
// a power cut right after included. The update's installer copies the checked bundle next to the
// running one with it. Files, folders and symbolic links keep their modes and times; anything
// else (a device, a pipe, a socket) is refused. A copy that fails or is cut short stays as far as
// it got: the caller removes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "tools/tool.h"

namespace cmd_copy {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

io::Fd openDir(int at, const std::string& name, const std::string& path) {
  io::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("cannot open folder", path, errno);
  return fd;
}

// The source's mode and times on a copy once its content is whole, then the copy to disk.
void finish(int fd, const struct stat& st, const std::string& path) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(fd, st.st_mode & 07777) != 0) fail("cannot set the mode of", path, errno);
  if (::futimens(fd, times) != 0) fail("cannot set the times of", path, errno);
  if (::fsync(fd) != 0) fail("cannot flush", path, errno);
}

void copyFile(int from, int to, const std::string& name, const struct stat& st, const std::string& path) {
  io::Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) fail("cannot open", path, errno);
  io::Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail("cannot create", path, errno);
  std::vector<char> buf(1 << 17);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path, errno);
    if (n == 0) break;
    errno = 0;
    if (!io::writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))))
      fail("cannot write", path, errno ? errno : EIO);
  }
  finish(out.get(), st, path);  // after fsync, a local file system has nothing left to report at close
}

// The entries of from into the folder to, depth first; each folder is flushed once it is whole.
void copyTree(int from, int to, const std::string& path) {
  // The stream gets a descriptor of its own, which it closes; from stays the caller's.
  io::Fd own(::dup(from));
  std::unique_ptr<DIR, CloseDir> dir(own ? ::fdopendir(own.get()) : nullptr);
  if (!dir) fail("cannot read folder", path, errno);
  (void)own.release();
  for (errno = 0; const dirent* e = ::readdir(dir.get()); errno = 0) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = path + "/" + name;
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot read", sub, errno);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) fail("cannot create folder", sub, errno);
      io::Fd src = openDir(from, name, sub), dst = openDir(to, name, sub);
      copyTree(src.get(), dst.get(), sub);
      finish(dst.get(), st, sub);
    } else if (S_ISREG(st.st_mode)) {
      copyFile(from, to, name, st, sub);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) fail("cannot read link", sub, n < 0 ? errno : EOVERFLOW);
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), to, name.c_str()) != 0) fail("cannot create link", sub, errno);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot set the times of", sub, errno);
    } else {
      throw std::runtime_error("cannot copy " + sub + ": neither a file, a folder nor a link");
    }
  }
  if (errno != 0) fail("cannot read folder", path, errno);
}

int run(const tool::Args& args) {
  auto p = tool::parse(args, {});
  tool::expect(p, 2);
  const std::string &from = p.pos[0], &to = p.pos[1];
  io::Fd src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src) fail("cannot open folder", from, errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) fail("cannot read", from, errno);
  // A new folder: an earlier copy cut short is removed by the caller, never filled up.
  if (::mkdir(to.c_str(), 0700) != 0) fail("cannot create folder", to, errno);
  io::Fd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) fail("cannot open folder", to, errno);
  copyTree(src.get(), dst.get(), to);
  finish(dst.get(), st, to);
  // The copy's own name, in its parent folder.
  fs::path parent = fs::path(to).lexically_normal();
  parent = (parent.has_filename() ? parent : parent.parent_path()).parent_path();
  io::Fd up(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) fail("cannot open folder", parent.string(), errno);
  if (::fsync(up.get()) != 0) fail("cannot flush", parent.string(), errno);
  return 0;
}

tool::Register reg({"copy", "FROM TO",
                    "copy the folder FROM to the new folder TO (files, folders and links with their modes and "
                    "times) and flush all of it to disk: the update's installer puts a new bundle next to the "
                    "running one with it",
                    run});

}  // namespace
}  // namespace cmd_copy
