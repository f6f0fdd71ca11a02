#pragma once
// What an installation and the version it starts agree on, so that a new version that does not
// come up is rolled back: the names the installer script goes by on the machine and in the data
// folder, the environment variable through which the new version learns where to report, and
// that report itself. The installer script (script.cpp) is written with these names, the kiosk
// launcher is filled with workPrefix and scriptFile when the bundle is built (updater/CMakeLists.txt
// reads them from this file), and the terminal makes the report (StartReport). And what the
// rollback leaves: the refusal record, the notes the next start logs, and the report to the
// update server.
//
// Threads: the names are constants; the functions as stated there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/timer.h"

namespace Updater {

// The environment variable through which a started version learns where to report that it is up.
inline constexpr char reportVariable[] = "LUMAVESTA_RAPOR";
// In the data folder: versions that were rolled back or could not be put in place (one a line),
// the note of a rollback that the next start logs once, and the lock the installer holds around
// the swap.
inline constexpr char refusedFile[] = "reddedilen-surumler.txt";
inline constexpr char rolledBackFile[] = "geri-alinan-surum.txt";
// The note of a version whose copy or exchange failed, so that the old one went on; recorded as
// refused as a rollback is, logged once at the next start with a line of its own.
inline constexpr char notPlacedFile[] = "yerlestirilemeyen-surum.txt";
inline constexpr char lockFile[] = "guncelleme.kilit";
// When the manifest was last asked for, and what came of it: "<unix seconds> <outcome>\n", replaced
// at each check; only the support bundle reads it.
inline constexpr char lastCheckFile[] = "son-denetim.txt";
// The work folder {W} of one installation is workPrefix, the time and a random part, in the
// temporary folder; the installer script is {W}/scriptFile, started as "/bin/sh {W}/scriptFile",
// and the new version reports by creating {W}/reportFile. The kiosk launcher tells a running
// installer by these names.
inline constexpr char workPrefix[] = "Lumavesta-guncelleme-";
inline constexpr char scriptFile[] = "kur.sh";
inline constexpr char reportFile[] = "rapor";

// The report path handed to this run, taken out of the environment so that nothing the terminal
// starts inherits it. Call before any other thread exists. Empty: nobody waits for a report.
std::string takeReportPath();

// The report of a freshly installed version: the installer script waits for the file at the
// report path. It is made once the window has been shown with its first document (setup page or
// server page) committed and the terminal has stayed up for a while after that; pictures, fonts
// and scripts that never finish do not matter. A person who quits after the window was shown has
// seen it start, so it is made at the end of the run too. A version that never gets there (or
// crashes first) is rolled back by the script. The file is new, never made through a link, and
// holds the running version.
//
// Threads: main thread only (the GLib default main context's); the timer goes with the object.
class StartReport {
 public:
  // path empty: nobody waits, and nothing is ever made.
  StartReport(std::string path, int upSeconds);
  ~StartReport();
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  // The window is on the screen with the view's first document committed: the report is made
  // upSeconds from now, unless it was made already.
  void shown();
  // The run ends; wasShown: the window was on the screen at some time. Then the report is made
  // now, unless it was made already.
  void ending(bool wasShown);

 private:
  void make();

  std::string path_;
  int upSeconds_;
  bool done_ = false;  // made, or nobody waits
  T::Timer up_;  // the stay-up timer
};

// A version whose new bundle did not start is rolled back and recorded (one line "V SECONDS" per
// failed start). One failure may be a passing one: the version is offered once more, no sooner
// than this after it; a second failed start refuses it until a newer version comes.
inline constexpr std::int64_t retryAfterSeconds = 24 * 60 * 60;
enum class Refusal { none, retry, refused };
// What the record says of v at now (pure): unstamped stands for the time of lines without one.
// A line counts for v when its version has v's numbers, however it is spelt.
Refusal refusal(std::string_view record, std::string_view v, std::int64_t now, std::int64_t unstamped);
// The same for the record in this data folder (empty: T::dir()), now.
Refusal refusal(const std::string& v, const std::string& data = {});
bool refused(const std::string& v, const std::string& data = {});
// Logs the rollback, or the failed copy or exchange, that the installer noted, once each, and
// removes the notes. Any thread.
void reportRollback(const std::string& data = {});

// The rollback report's address below the update folder (manifest.h), and its whole address for
// version v under the update base.
inline constexpr char reportName[] = "rapor/geri-alindi";
std::string reportUrl(const std::string& base, std::string_view v);

struct Options;  // update.h
// Updater thread: logs what the installer noted (reportRollback) and, for a rollback whose note
// was taken, tells the update server with one plain GET of reportUrl; its answer, 404 included,
// and its failure are ignored. At most once per note. A failed copy or exchange is not told.
void tellRollback(const Options& opts);
// The two halves of tellRollback, for a caller that sends the report on a thread of its own.
// noteRollback logs the notes and gives the report's request for a rollback whose note was taken;
// sendReport sends it and ignores what comes back. Neither throws.
std::optional<http::Request> noteRollback(const Options& opts);
void sendReport(const http::Request& req);

}  // namespace Updater
