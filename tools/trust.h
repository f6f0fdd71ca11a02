#pragma once
// What root may run. A bundle in a user's home is that user's to change (a kiosk user's account
// renders remote pages), so anything root started from there would run that user's changes with
// root's rights: as root, lumavesta-tool runs only from a file and folders that no other account
// can change, and runs nothing of a user's bundle itself. Any thread.
#include <sys/stat.h>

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
std::optional<std::string> unsafe(const struct stat& st, bool stickyAllowed);

// The first entry that another account could change on the way to the program at path (as
// the kernel resolved it: absolute, no links), with why: the program, then each folder above
// it up to /. Its folder and the one above (a bundle's bin/ and the bundle) must be root's alone.
// level: how far path is above the program (0: it is the program).
std::optional<std::string> refusal(const std::string& path, int level = 0);

// Why root's own copy of the tool could not be kept at path (absolute, no links): the deepest of
// the folders above it that exists, and each one above that, must be root's alone as refusal()
// has them; the ones still missing root makes. nullopt when it may.
std::optional<std::string> placeRefusal(const std::string& path);

// What an administrator is told when root's copy cannot be kept where it goes.
std::string placeAdvice(const std::string& path, const std::string& why);

// Why this process, when it is root, must not go on; nullopt when it may.
std::optional<std::string> rootRefusal();

// What an administrator is told, with the offending path.
std::string rootAdvice(const std::string& why);

}  // namespace tool::trust
