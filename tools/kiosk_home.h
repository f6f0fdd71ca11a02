#pragma once
// Working in a kiosk user's home from a root process (install and uninstall --kiosk; connect,
// printer and rapor --user). The home is the user's to change at any moment, links included, so
// root never follows a path inside it: folders are opened one component at a time without
// following links and handed over by descriptor, and everything that writes or removes there
// runs in a child process that has become the user, so whatever the user prepared can only reach
// what the user may change anyway. Single-threaded callers only: the child process runs C++
// after fork.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/io.h"
#include "tools/install_paths.h"

namespace tool::home {

// The folder home/parts... of the user's home (root as install_paths has it), each component
// checked: opened without following a link, and owned by root, the user or whoever runs the tool
// (a test with --root runs it as itself). With create, missing folders are made, and each one on
// the way is given to the user when this runs as root, so updates can replace the bundle; without
// it, nullopt when one is missing. The home itself is the administrator's choice (the password
// database), so its own path may hold links.
std::optional<io::Fd> openIn(const paths::Kiosk& k, const std::string& root, const std::vector<std::string>& parts,
                             bool create);

// Whether in/name exists; refuses a link and an entry that is neither root's nor the user's.
bool entry(const paths::Kiosk& k, int in, const std::string& name, const std::string& path,
           struct stat* out = nullptr);

// Runs work with the folder dir as the working folder, in a child process that is the user when
// this runs as root (a test without root has no privilege to drop). The work names its files
// relative to that folder; what it returns comes back here, and what it throws comes back as
// the exception's text.
std::string asUserFor(const paths::Kiosk& k, int dir, const std::function<std::string()>& work);

// The same for work that only acts.
void asUser(const paths::Kiosk& k, int dir, const std::function<void()>& work);

// work as the user, in the user's data folder (made where missing, as openIn makes folders).
void asUserInDataFolder(const paths::Kiosk& k, const std::string& root, const std::function<void()>& work);

}  // namespace tool::home
