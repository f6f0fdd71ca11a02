// lumavesta-tool swap: two folders trade names in one step, so that at every moment, a power cut
// included, each name holds one of them whole. The update's installer puts a new bundle in place
// with it, and puts the old one back the same way. The shell has no such call on Debian 12.
// Exit status 0: the two were exchanged (and their folders flushed). Otherwise both names hold what
// they held before; only a failure of the last of the three renames below leaves A's new content
// at B and B's old one at B.takas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/io.h"
#include "tools/tool.h"

namespace cmd_swap {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A file system that cannot exchange two names: three renames, the old order, with a moment in
// which b is missing. b goes aside first, so a failure on the way can still put it back.
void renameInTurn(const std::string& a, const std::string& b) {
  const std::string aside = b + ".takas";
  if (exists(aside)) throw std::runtime_error("cannot swap by renames: " + aside + " is in the way");
  if (::rename(b.c_str(), aside.c_str()) != 0) fail("cannot rename " + b, errno);
  if (::rename(a.c_str(), b.c_str()) != 0) {
    const int err = errno;
    ::rename(aside.c_str(), b.c_str());
    fail("cannot rename " + a, err);
  }
  if (::rename(aside.c_str(), a.c_str()) != 0) {
    // b holds the new one already; a stays at its side name rather than come back over b.
    fail("cannot rename " + aside, errno);
  }
}

// Once the names are traded, a folder that cannot be flushed does not undo it: the kernel writes
// the change out later, so it is only said.
void flush(const std::string& folder) {
  io::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    std::fprintf(stderr, "lumavesta-tool swap: cannot flush %s: %s\n", folder.c_str(), std::strerror(errno));
}

std::string parentOf(const std::string& path) {
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path parent = (p.has_filename() ? p : p.parent_path()).parent_path();
  return parent.empty() ? "." : parent.string();
}

int run(const tool::Args& args) {
  auto p = tool::parse(args, {});
  tool::expect(p, 2);
  const std::string &a = p.pos[0], &b = p.pos[1];
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    // EINVAL: the file system has no exchange (ENOSYS: nor the kernel). Any other error leaves
    // both names as they were, and the caller decides.
    if (err != EINVAL && err != ENOSYS) fail("cannot swap " + a + " and " + b, err);
    std::fprintf(stderr,
                 "lumavesta-tool swap: the file system of %s cannot exchange two names (%s); renaming them in "
                 "turn instead, with a moment in which %s is missing\n",
                 b.c_str(), std::strerror(err), b.c_str());
    renameInTurn(a, b);
  }
  const std::string pa = parentOf(a), pb = parentOf(b);
  flush(pb);
  if (pa != pb) flush(pa);
  return 0;
}

tool::Register reg({"swap", "A B",
                    "exchange the folders (or files) A and B of one file system in one step and flush their "
                    "folders: the update's installer puts a bundle in place with it",
                    run});

}  // namespace
}  // namespace cmd_swap
