// Working in a kiosk user's home from a root process (see kiosk_home.h).
#include "tools/kiosk_home.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/io.h"
#include "tools/files.h"
#include "tools/install_paths.h"

namespace tool::home {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Who may own a folder or the bundle in the home: root, the user, and whoever runs the tool
// (a test with --root runs it as itself).
bool trusted(const paths::Kiosk& k, uid_t owner) {
  return owner == 0 || owner == k.uid || owner == ::geteuid();
}

// Always throws, so callers may treat whatever passes this point as not being a link.
void refuseLink(const std::string& path) {
  throw std::runtime_error(path + " is a symbolic link: the kiosk user's home must hold a real folder there, and "
                           "nothing is done through it (remove the link and run this again)");
}

// Judges the stat result it is given. When that comes from fstat on an open descriptor, the
// verdict holds for the folder actually held, even if its name now points elsewhere.
void checkOwner(const paths::Kiosk& k, const struct stat& st, const std::string& path) {
  if (!trusted(k, st.st_uid))
    throw std::runtime_error(path + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor " + k.user +
                             ": nothing is done there");
}

// The folder at in/name without following a link; nullopt when there is none and create is false.
std::optional<io::Fd> openFolder(const paths::Kiosk& k, int in, const std::string& name, const std::string& path,
                                 bool create) {
  // A missing folder normally takes two rounds: the first finds nothing and makes it, the second
  // opens and checks it. The third is spare, for a folder that vanishes again in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    io::Fd fd(::openat(in, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Saved at once because the calls below overwrite errno; it means something only when the open
    // failed.
    const int err = errno;
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw std::runtime_error("cannot read " + path + ": " + errnoText(errno));
      checkOwner(k, st, path);
      return fd;
    }
    struct stat st {};
    // Looks again only to give a link or a plain file its own message. A real folder that could
    // not be opened, for instance for lack of permission, falls through to the general error with
    // the saved err.
    if (::fstatat(in, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) refuseLink(path);
      if (!S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is not a folder");
    }
    if (err != ENOENT) throw std::runtime_error("cannot open " + path + ": " + errnoText(err));
    if (!create) return std::nullopt;
    // EEXIST is accepted because somebody may have made the entry since the open; the next round
    // decides whether it is acceptable.
    if (::mkdirat(in, name.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + path + ": " + errnoText(errno));
    // Then opened and checked as any other: the user may have put a link there meanwhile.
  }
  throw std::runtime_error(path + " keeps changing while it is being made");
}

}  // namespace

std::optional<io::Fd> openIn(const paths::Kiosk& k, const std::string& root, const std::vector<std::string>& parts,
                             bool create) {
  const std::string home = paths::underRoot(root, k.home);
  io::Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // Only a lookup without create treats a missing home as an answer. The home itself is never
    // made here, so with create it is an error.
    if (err == ENOENT && !create) return std::nullopt;
    throw std::runtime_error("cannot open " + k.user + "'s home folder " + home + ": " + errnoText(err) +
                             (err == ENOENT ? " (make the user's home first, e.g. mkhomedir_helper " + k.user + ")"
                                              : ""));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) throw std::runtime_error("cannot read " + home + ": " + errnoText(errno));
  checkOwner(k, st, home);
  // The text path serves messages only; each open goes by the parent's descriptor and a single
  // name.
  std::string path = home;
  for (const auto& part : parts) {
    path += "/" + part;
    auto next = openFolder(k, dir.get(), part, path, create);
    if (!next) return std::nullopt;
    // Made or not, the bundle's parent folders are the user's, so updates can replace the bundle;
    // given over by descriptor, which names this very folder and never a link's target.
    if (create && ::geteuid() == 0 && ::fchown(next->get(), k.uid, k.gid) != 0)
      throw std::runtime_error("cannot give " + path + " to " + k.user + ": " + errnoText(errno));
    // The folder just checked becomes the parent of the next component, so renaming anything above
    // it cannot redirect the walk.
    dir = std::move(*next);
  }
  return dir;
}

// False means only that the name does not exist; any other failure throws. out is written only
// when the result is true.
bool entry(const paths::Kiosk& k, int in, const std::string& name, const std::string& path, struct stat* out) {
  struct stat st {};
  if (::fstatat(in, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error("cannot read " + path + ": " + errnoText(errno));
  }
  if (S_ISLNK(st.st_mode)) refuseLink(path);
  checkOwner(k, st, path);
  if (out) *out = st;
  return true;
}

// The child sends its result through a pipe, and the parent reads it before reaping the child.
// Changes that work makes to variables stay in the child; only the returned string or the error
// text comes back.
std::string asUserFor(const paths::Kiosk& k, int dir, const std::function<std::string()>& work) {
  std::vector<gid_t> groups(64);
  if (::geteuid() == 0) {
    int n = static_cast<int>(groups.size());
    // When 64 slots are too few, getgrouplist fails and puts the needed count in n, which sizes
    // the second try. If that fails too, n = 0 leaves the child with no supplementary groups
    // rather than root's.
    if (::getgrouplist(k.user.c_str(), k.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(k.user.c_str(), k.gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + errnoText(errno));
  io::Fd readEnd(fds[0]), writeEnd(fds[1]);
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
  // and its own flush would print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + errnoText(errno));
  if (pid == 0) {
    // The first byte tells an answer ('+') from a failure ('-').
    std::string said;
    try {
      // Entered before the change of user, while the process still has its original rights.
      if (::fchdir(dir) != 0) throw std::runtime_error("cannot enter the folder: " + errnoText(errno));
      // The order matters: setgroups and setgid need root, so setuid comes last. Called by root,
      // setuid gives up the privilege for good.
      if (::geteuid() == 0 && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(k.gid) != 0 ||
                               ::setuid(k.uid) != 0))
        throw std::runtime_error("cannot become " + k.user + ": " + errnoText(errno));
      said = "+" + work();
    } catch (const std::exception& e) {
      // No exception may leave the child's branch, or a second copy of the process would carry on
      // in the caller's code.
      said = std::string("-") + e.what();
    } catch (...) {
      said = "-failed";
    }
    io::writeAll(writeEnd.get(), said);
    // _exit skips the stdio flush as well as exit handlers, so what work printed has to be pushed
    // out here.
    std::fflush(nullptr);
    ::_exit(said[0] == '+' ? 0 : 1);
  }
  // While the parent holds its own copy of the write end, the pipe never reports end of file, even
  // after the child has gone.
  writeEnd.reset();
  // Read before waiting: a child whose answer is larger than the pipe's buffer blocks until
  // someone reads, and waiting first would leave both stuck.
  const std::string said = *readFd(readEnd.get());
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Success needs both a clean exit and the '+', so a child killed after answering still counts as
  // failed. "+ok" returns "ok", and a bare "+" returns an empty string.
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0 && !said.empty() && said[0] == '+') return said.substr(1);
  if (!said.empty() && said[0] == '-') throw std::runtime_error(said.substr(1));
  throw std::runtime_error(WIFSIGNALED(ws) ? "ended by signal " + std::to_string(WTERMSIG(ws))
                                           : "exit status " + std::to_string(WEXITSTATUS(ws)));
}

void asUser(const paths::Kiosk& k, int dir, const std::function<void()>& work) {
  asUserFor(k, dir, [&] {
    work();
    return std::string();
  });
}

void asUserInDataFolder(const paths::Kiosk& k, const std::string& root, const std::function<void()>& work) {
  auto data = openIn(k, root, paths::dataFolder(), true);
  // The dereference needs no check: with create set, openIn either returns a folder or throws.
  // data keeps the descriptor until the child is done.
  asUser(k, data->get(), work);
}

}  // namespace tool::home
