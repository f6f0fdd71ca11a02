#pragma once
// The installation of a checked package: its extraction and check in the work folder, and the
// detached start of the installer script.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/cause.h"
#include "updater/script.h"
#include "updater/work.h"

namespace Updater {

// The start of the log line of an update that could not be installed.
inline constexpr char failedPrefix[] = "güncelleme kurulamadı: ";

// Variables set (a value) or unset (none) in an environment, in this order.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Installed {
  Cause cause = Cause::none;  // none: the installer script runs and quit was asked
  std::string line;           // otherwise the log line that says why
};
// Updater thread: extracts the package in work and checks that it may be installed as version v;
// app is then its bundle folder in the extraction folder (work.h). Logs nothing; when the
// package will not do, says why as install() does.
Installed prepare(const std::string& v, Work& work, std::string& app);
// Updater thread: writes the script for the prepared bundle app, starts it detached, logs, asks
// quit on the main context and keeps work. Only writes and starts: the terminal quits at once.
// When it does not get that far it logs nothing and says why; work then goes with its object.
// env: installerEnv.
Installed launch(const std::string& v, Work& work, const std::string& app, const std::string& bundle,
                 const std::function<void()>& quit, int reportWait = reportSeconds, const EnvChanges& env = {});
// The installer's environment (pure): this terminal's (NAME=VALUE each) with env applied. The
// script unsets its own flags itself.
std::vector<std::string> installerEnvironment(const std::vector<std::string>& terminal, const EnvChanges& env);
// Updater thread: prepare() and then launch().
Installed install(const std::string& v, Work& work, const std::string& bundle, const std::function<void()>& quit,
                  int reportWait = reportSeconds);
// The same for package bytes in memory, first written to a new work folder; logs its own line.
// False when the installer did not start; nothing is left in the temporary folder then.
bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit, int reportWait = reportSeconds);

}  // namespace Updater
