// What root may run (see trust.h).
#include "tools/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace tool::trust {

// Judges whether root may run a program by walking from it up to /, checking owner and write bits
// of each entry with lstat and stopping at the first that fails. rootRefusal() starts that walk at
// the running executable, placeRefusal() at the nearest existing folder above a planned copy. Both
// share one level count, which decides where a sticky folder is tolerated.
std::optional<std::string> unsafe(const struct stat& st, bool stickyAllowed) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (st.st_uid != 0) return "belongs to uid " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
  return (st.st_mode & S_IWOTH) ? "can be changed by every account" : "can be changed by its group";
}

std::optional<std::string> refusal(const std::string& path, int level) {
  std::string at = path;
  for (;; ++level) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at + ": " + std::strerror(errno);
    // For /tmp/x/bin/tool the levels are tool 0, bin 1, x 2 and /tmp 3, so only /tmp may be a
    // sticky folder open to all.
    if (auto why = unsafe(st, level > 2)) return at + " " + *why;
    if (at == "/") return std::nullopt;
    const auto slash = at.find_last_of('/');
    // The parent of "/usr" has its slash at 0; cutting there would give an empty path, so "/" is
    // set and ends the walk.
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::optional<std::string> placeRefusal(const std::string& path) {
  std::string at = path;
  int level = 0;
  struct stat st {};
  do {
    const auto slash = at.find_last_of('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    // Climbs only past folders that do not exist; another lstat error stops here and refusal()
    // reports it. With /usr/local/sbin missing, a copy planned in it starts the check at
    // /usr/local with level 2, so the sticky allowance stays where it would be once sbin is made.
    ++level;
  } while (at != "/" && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT);
  return refusal(at, level);
}

std::string placeAdvice(const std::string& path, const std::string& why) {
  return "cannot keep root's copy of lumavesta-tool at " + path + ": " + why +
         ". Root runs only a copy that no other account can change, so that folder and those above it must be "
         "root's alone: make them so (chown root:root and chmod go-w the folder named; Debian makes /usr/local "
         "the group staff's where /etc/staff-group-for-usr-local exists) and run install --kiosk again";
}

namespace {

// The executable of this process, as the kernel resolved it.
std::string ownExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length it returns bounds the string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<std::string> rootRefusal() {
  if (::geteuid() != 0) return std::nullopt;
  const std::string exe = ownExecutable();
  if (exe.empty() || exe[0] != '/') return "cannot tell where this program is (/proc/self/exe)";
  return refusal(exe);
}

std::string rootAdvice(const std::string& why) {
  return std::string("lumavesta-tool: refusing to run as root: ") + why +
         ".\nRoot runs only a lumavesta-tool that root owns, in folders that only root can change: use " + rootCopy +
         " (install --kiosk puts it there), or unpack a release as root (for example unzip "
         "Lumavesta-V-linux-x86_64.zip -d /root) and run its Lumavesta.app/bin/lumavesta-tool. A copy in a user's "
         "home is that user's to change.\n";
}

}  // namespace tool::trust
