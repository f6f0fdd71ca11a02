#pragma once
// The self-updater's loop: a periodic manifest check that downloads, checks and installs a newer
// version. No GUI of its own: the notice and the final quit are handed in by the program, so the
// updater depends on the core only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "settings.h"
#include "updater/cause.h"
#include "updater/entry.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/script.h"
#include "updater/version.h"

namespace Updater {

// Seconds a new version must stay up after its window is shown and its first document has
// committed before it reports: one that falls over at its first update check is still rolled
// back. Well inside reportSeconds.
inline constexpr int upSeconds = 30;

struct Options {
  std::string base = settings::updateBase;  // scheme and host, no trailing "/"
  std::string caFile;                       // tests only; empty: the system's CA store
  std::chrono::seconds firstWait{20};
  std::chrono::seconds period{1800};
  std::string bundle;  // the bundle to replace; empty: the running one (T::bundle())
  std::string keyFile;  // the update key; empty: T::res() + "/update.pub"
  // Main thread: shows the update notice for version v, once the package is downloaded, verified
  // and checked; calls closed() once the person has closed it, however, and the terminal quits
  // for the update at once. A notice dropped without that call (the terminal is closing) installs
  // nothing.
  std::function<void(const std::string& v, std::function<void()> closed)> notice;
  // Main thread: asks the application to terminate.
  std::function<void()> quit;
  // The real values are the constants above; tests shorten them.
  std::size_t manifestMax = Updater::manifestMax;
  std::size_t packageMax = Updater::packageMax;
  long stall = stallSeconds;
  std::chrono::seconds backoff{backoffSeconds};  // the first wait after a failed download
  int reportWait = reportSeconds;
  int up = upSeconds;  // read by the new version's report, not by the check
  // What the installer's environment, and so the new version's, has otherwise than this
  // terminal's: the session's own values of what this run changed for itself alone (a private
  // runtime folder that goes when it ends).
  EnvChanges installerEnv;
};

// The check history of one run of the updater, what it remembers between checks: the versions with a lasting fault, each
// announced and logged once per run, and the passing failures already logged, once per version
// (empty for the manifest) and cause. The manifest's are forgotten once a manifest arrives, so
// that each time the server is out of reach is logged once.
// The versions whose rollout has not reached this terminal yet are logged once each; the
// terminal's id is read once.
// Versions are kept by their numbers, as the version rule reads them: two texts that the rule
// cannot tell apart are one version here too.
struct History {
  std::set<Numbers> failed;
  std::set<Numbers> retried;  // rolled back once and offered again: logged once
  std::set<std::pair<Numbers, Cause>> logged;  // the manifest's: no numbers
  std::set<Numbers> waiting;
  bool misspelt = false;  // a manifest whose version is not canonical was logged
  std::string id;
};

// Main thread. Starts the updater thread and returns at once. That thread logs a rollback's note
// first, sends its report on a thread of its own beside the first wait (joined when the updater
// thread ends), and checks firstWait after the start, however long the report takes.
void start(Options opts);
// Updater thread only: one whole check; blocks until it is over. Never throws. Without a
// history the check remembers nothing of earlier ones. True: it started an installer, which waits
// for this terminal to end; the run checks no more (a check while the terminal is on its way out
// would fetch the package again, and could start a second installer).
bool check(const Options& opts);
bool check(const Options& opts, History& history);

// The update notice, as the program shows it (Options::notice).
inline constexpr char noticeTitle[] = "Lumavesta güncellemesi";
inline constexpr char noticeButton[] = "Güncelle";
inline std::string noticeText(const std::string& v) {
  return "Yeni sürüm " + v +
         " hazır. Güncelleme birkaç saniye sürer; uygulama kapanıp kendiliğinden yeniden açılır.";
}

}  // namespace Updater
