#pragma once
// What root may run. A bundle in a user's home is that user's to change (a kiosk user's account
// renders remote pages), so anything root started from there would run that user's changes with
// root's rights: as root, lumavesta-tool runs only from a file and folders that no other account
// can change, and runs nothing of a user's bundle itself. Any thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace tool::trust {

// Where install --kiosk puts root's own copy of the tool (below --root in tests), and what the
// documentation tells administrators to run as root.
inline constexpr char rootCopy[] = "/usr/local/sbin/lumavesta-tool";

// Why an entry with this status is no place for root to run from; nullopt when only root can
// change it: owned by root and writable by neither its group nor others (an ACL that grants
// writing shows in the group bits). A folder above the tool's own two (sticky allowed) may be
// open to all with the sticky bit, as /tmp is: there no one else can rename or remove root's
// entries.
inline std::optional<std::string> unsafe(const struct stat& st, bool stickyAllowed) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (st.st_uid != 0) return "belongs to uid " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
  return (st.st_mode & S_IWOTH) ? "can be changed by every account" : "can be changed by its group";
}

// The first entry that another account could change on the way to the program at path (as
// the kernel resolved it: absolute, no links), with why: the program, then each folder above
// it up to /. Its folder and the one above (a bundle's bin/ and the bundle) must be root's alone.
// level: how far path is above the program (0: it is the program).
inline std::optional<std::string> refusal(const std::string& path, int level = 0) {
  std::string at = path;
  for (;; ++level) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at + ": " + std::strerror(errno);
    if (auto why = unsafe(st, level > 2)) return at + " " + *why;
    if (at == "/") return std::nullopt;
    const auto slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

// Why root's own copy of the tool could not be kept at path (absolute, no links): the deepest of
// the folders above it that exists, and each one above that, must be root's alone as refusal()
// has them; the ones still missing root makes. nullopt when it may.
inline std::optional<std::string> placeRefusal(const std::string& path) {
  std::string at = path;
  int level = 0;
  struct stat st {};
  do {
    const auto slash = at.find_last_of('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    ++level;
  } while (at != "/" && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT);
  return refusal(at, level);
}

// What an administrator is told when root's copy cannot be kept where it goes.
inline std::string placeAdvice(const std::string& path, const std::string& why) {
  return "cannot keep root's copy of lumavesta-tool at " + path + ": " + why +
         ". Root runs only a copy that no other account can change, so that folder and those above it must be "
         "root's alone: make them so (chown root:root and chmod go-w the folder named; Debian makes /usr/local "
         "the group staff's where /etc/staff-group-for-usr-local exists) and run install --kiosk again";
}

// The executable of this process, as the kernel resolved it.
inline std::string ownExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Why this process, when it is root, must not go on; nullopt when it may.
inline std::optional<std::string> rootRefusal() {
  if (::geteuid() != 0) return std::nullopt;
  const std::string exe = ownExecutable();
  if (exe.empty() || exe[0] != '/') return "cannot tell where this program is (/proc/self/exe)";
  return refusal(exe);
}

// What an administrator is told, with the offending path.
inline std::string rootAdvice(const std::string& why) {
  return std::string("lumavesta-tool: refusing to run as root: ") + why +
         ".\nRoot runs only a lumavesta-tool that root owns, in folders that only root can change: use " + rootCopy +
         " (install --kiosk puts it there), or unpack a release as root (for example unzip "
         "Lumavesta-V-linux-x86_64.zip -d /root) and run its Lumavesta.app/bin/lumavesta-tool. A copy in a user's "
         "home is that user's to change.\n";
}

}  // namespace tool::trust
