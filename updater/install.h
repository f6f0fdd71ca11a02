#pragma once
// The installation of a checked package: the work folder of one installation, its extraction and
// check, and the detached start of the installer script.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io.h"
#include "updater/cause.h"
#include "updater/script.h"

namespace Updater {

// The start of the log line of an update that could not be installed.
inline constexpr char failedPrefix[] = "güncelleme kurulamadı: ";

// Variables set (a value) or unset (none) in an environment, in this order.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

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

struct Installed {
  Cause cause = Cause::none;  // none: the installer script runs and quit was asked
  std::string line;           // otherwise the log line that says why
};
// Updater thread: extracts the package in work and checks that it may be installed as version v;
// app is then its bundle folder in {W}/acik. Logs nothing; when the package will not do, says
// why as install() does.
Installed prepare(const std::string& v, Work& work, std::string& app);
// Updater thread: writes the script for the prepared bundle app, starts it detached, logs, asks
// quit on the main context and keeps work. Only writes and starts: the terminal quits at once.
// When it does not get that far it logs nothing and says why; work then goes with its object.
// env: installerEnv.
Installed launch(const std::string& v, Work& work, const std::string& app, const std::string& bundle,
                 const std::function<void()>& quit, int reportWait = reportSeconds, const EnvChanges& env = {});
// The installer's environment (pure): this terminal's (NAME=VALUE each), the installer script's
// own variables unset, with env applied.
std::vector<std::string> installerEnvironment(const std::vector<std::string>& terminal, const EnvChanges& env);
// Updater thread: prepare() and then launch().
Installed install(const std::string& v, Work& work, const std::string& bundle, const std::function<void()>& quit,
                  int reportWait = reportSeconds);
// The same for package bytes in memory, first written to a new work folder; logs its own line.
// False when the installer did not start; nothing is left in the temporary folder then.
bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit, int reportWait = reportSeconds);

}  // namespace Updater
