#pragma once
// The private work folder of one installation, the sweep of those a terminal left behind, and
// the new files written into it.
#include <glib.h>

#include <string>
#include <string_view>

#include "core/io.h"

namespace Updater {

// The folder in {W} that the package is extracted into and checked in.
inline constexpr char extractedFolder[] = "acik";

// The private work folder {W} of one installation, new (mkdtemp, 0700) in the temporary folder.
// Removed with all it holds when the object goes, unless kept: once the installer script runs,
// the folder is the script's, which removes it at its end. The object holds a lock on the folder
// while it lives, so that sweep() tells a folder in use from one a terminal left behind.
class Work {
 public:
  Work();  // ok() tells whether the folder was made; error() why not
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string package() const { return path_ + "/paket.zip"; }
  std::string extracted() const { return path_ + "/" + extractedFolder; }
  const std::string& error() const { return error_; }
  void keep() { kept_ = true; }

 private:
  std::string path_, error_;
  io::Fd lock_;
  bool kept_ = false;
};
// Updater thread, before its first check: removes the work folders of this user in the temporary
// folder that a terminal prepared but never handed to an installer script (it ended while its
// notice stood: a package of up to packageMax each). A folder still locked by its Work, or one
// that holds a script, is left alone.
void sweep();

// A new file in the private work folder: created here and now (0600), never opened through a link.
io::Fd createNew(const std::string& path);
// Writes data to the new file path; empty, or what went wrong.
std::string writeNew(const std::string& path, std::string_view data);
// What a log line says of a GLib error, and of a failed file operation (errno err) on path.
std::string describe(const GError* e);
std::string fileError(int err, const std::string& what, const std::string& path);

}  // namespace Updater
