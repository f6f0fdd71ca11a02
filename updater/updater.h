#pragma once
// The self-updater: a periodic manifest check, the package signature check, and the
// installation through a detached installer script. No GUI of its own: the notice and the
// final quit are handed in by the program, so the updater depends on the core only.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/io.h"
#include "settings.h"
#include "updater/rollback.h"
#include "updater/rollout.h"

namespace Updater {

// Largest manifest held in memory and largest package written to disk; a larger one is a failed
// download.
inline constexpr std::size_t manifestMax = 1024 * 1024;
inline constexpr std::size_t packageMax = std::size_t{settings::updateMaxMb} * 1024 * 1024;
// Seconds without a byte after which a download fails; a slow but steady one goes on.
inline constexpr long stallSeconds = 600;
// Seconds the installer script gives a new version to report that it is up.
inline constexpr int reportSeconds = 90;
// Seconds a new version must stay up after its window is shown and its first document has
// committed before it reports: one that falls over at its first update check is still rolled
// back. Well inside reportSeconds.
inline constexpr int upSeconds = 30;

// After a failed download or a package whose signature does not hold, the next download waits
// this long, twice as long after each further failure, at most a day.
inline constexpr long backoffSeconds = 30 * 60;
inline constexpr std::int64_t backoffMaxSeconds = 24 * 60 * 60;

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
};

// Why a check ended before its installation started. Passing causes (the network, the server, a
// local folder) are tried again at the next check; lasting ones are faults of the release itself.
enum class Cause {
  none,
  connection,   // no connection, TLS, a transfer cut off
  timeout,      // the time-out, or a download that stalled
  serverError,  // a 5xx status
  status,       // any other status but 200
  notManifest,  // a 200 whose body is no manifest
  tooLarge,     // a body past its limit
  local,        // the work folder, the package file, the script or the shell could not be had
  signature,    // the package's signature does not hold
  package,      // the package is not an installable bundle of version V
  deferred,     // downloads wait after earlier failures
};
// Whether a version with this fault is skipped for the rest of the run.
bool lasting(Cause c);
// What an exchange's outcome means for a fetch (pure): none for a 200.
Cause causeOf(const http::Response& r);

// What one run of the updater remembers between checks: the versions with a lasting fault, each
// announced and logged once per run, and the passing failures already logged, once per version
// (empty for the manifest) and cause. The manifest's are forgotten once a manifest arrives, so
// that each time the server is out of reach is logged once.
// The versions whose rollout has not reached this terminal yet are logged once each; the
// terminal's id is read once.
// Versions are kept by their numbers, as the version rule reads them: two texts that the rule
// cannot tell apart are one version here too.
using Numbers = std::vector<std::int64_t>;
struct Memory {
  std::set<Numbers> failed;
  std::set<Numbers> retried;  // rolled back once and offered again: logged once
  std::set<std::pair<Numbers, Cause>> logged;  // the manifest's: no numbers
  std::set<Numbers> waiting;
  bool misspelt = false;  // a manifest whose version is not canonical was logged
  std::string id;
};

// Updater thread: logs what the installer noted (reportRollback) and, for a rollback whose note
// was taken, tells the update server with one plain GET of reportUrl; its answer, 404 included,
// and its failure are ignored. At most once per note. A failed copy or exchange is not told.
void tellRollback(const Options& opts);

// Main thread. Starts the updater thread and returns at once. That thread logs a rollback's note
// first, sends its report on a thread of its own beside the first wait (joined when the updater
// thread ends), and checks firstWait after the start, however long the report takes.
void start(Options opts);
// Updater thread only: one whole check; blocks until it is over. Never throws. Without a
// memory the check remembers nothing of earlier ones. True: it started an installer, which waits
// for this terminal to end; the run checks no more (a check while the terminal is on its way out
// would fetch the package again, and could start a second installer).
bool check(const Options& opts);
bool check(const Options& opts, Memory& memory);
// A fetch of the update server: no cached answer, redirects to https only, at most maxBody bytes,
// failing after stall seconds without progress.
http::Request request(const std::string& url, const std::string& caFile, std::size_t maxBody, long stall);
// Updater thread only: body of a 200 answer (no cached answer, redirects to https only, at most
// maxBody bytes, failing after stall seconds without progress); else absent, with why when given.
std::optional<std::string> get(const std::string& url, const std::string& caFile = {},
                               std::size_t maxBody = manifestMax, long stall = stallSeconds,
                               Cause* why = nullptr);

using Digest = std::array<unsigned char, 32>;  // SHA-256
struct Download {
  Cause cause = Cause::none;
  Digest digest{};    // of every byte written, when cause is none
  std::size_t size = 0;
  std::string error;  // for Cause::local: what the file system said
};
// Updater thread only: the body of a 200 answer, fetched as get() does, streamed into the new
// file path (created here, 0600, never through a link) and hashed on the way; only a few buffers
// of it are ever in memory. The file holds a partial body after a failure: the caller removes it.
Download download(const std::string& url, const std::string& path, const std::string& caFile = {},
                  std::size_t maxBody = packageMax, long stall = stallSeconds);

// ---- Version rule (pure) ----
enum class Verdict { newer, notNewer, ignored };
// Pieces of a version text; an unreadable piece becomes bad.
std::vector<std::int64_t> numbers(std::string_view version, std::int64_t bad);
Verdict compare(std::string_view running, std::string_view candidate);
// Whether a manifest's version is written the one way the version rule gives for its numbers:
// decimal pieces without sign or leading zero ("0" itself is one) of at most 18 digits (so
// within range), one dot between them. A manifest with any other spelling is no manifest: "2.1.0.", "2.1.00" and
// "02.1.0" name 2.1.0 to the rule, and would each be offered, installed and refused anew.
bool canonical(std::string_view version);

// ---- Manifest (pure) ----
// The manifest's key for packages of this build: "linux-" and the build's architecture as the
// kernel names machines (uname -m), so one manifest serves every kind of machine in a shop.
#if defined(__x86_64__)
#define LV_BUILD_ARCH "x86_64"
#elif defined(__aarch64__)
#define LV_BUILD_ARCH "aarch64"
#elif defined(__arm__)
#define LV_BUILD_ARCH "armv7l"
#elif defined(__i386__)
#define LV_BUILD_ARCH "i686"
#elif defined(__riscv) && __riscv_xlen == 64
#define LV_BUILD_ARCH "riscv64"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LV_BUILD_ARCH "ppc64le"
#elif defined(__s390x__)
#define LV_BUILD_ARCH "s390x"
#elif defined(__loongarch64)
#define LV_BUILD_ARCH "loongarch64"
#else
#error "no update platform key for this architecture"
#endif
inline constexpr char platformKey[] = "linux-" LV_BUILD_ARCH;

// What a manifest body offers. Absent when the body is not a JSON object with a text
// "version"; package is set only for a platformKey entry with a text "url" that begins
// with "https://" and a text "signature".
// The entry may carry its own signature too, "entrySignature", over entryText() of its
// "size" and "sha256": then the download stops past that size and a package of another hash is
// refused before anything reads it. size and sha256 are set when readable (a whole number, 64
// hex digits).
struct Package {
  std::string url, signature;
  std::optional<std::string> entrySignature;
  std::optional<std::uint64_t> size;
  std::optional<Digest> sha256;
};
// rollout is set when the manifest has one; a "rollout" that cannot be read holds the version
// back (a share of 0), as a halt does: a staged release never reaches everyone by mistake.
struct Manifest {
  std::string version;  // V, exactly as received
  std::optional<Package> package;
  std::optional<Rollout> rollout;
};
std::optional<Manifest> readManifest(std::string_view body);
// The manifest address at unix time now.
std::string manifestUrl(const std::string& base, std::int64_t now);

// ---- Signed package entry and download back-off ----
// What the entry signature signs (pure): the platform key, the version, the size and the
// lower-case hex SHA-256 of the package, one a line, after a line that names the format.
std::string entryText(std::string_view platform, std::string_view v, std::uint64_t size, const Digest& sha256);
std::string hexOf(const Digest& d);
// Any thread. Whether the manifest entry's own signature holds under the key in keyFile: false
// when it has none, or lacks a readable size or hash, or names an empty package.
bool entryHolds(const Package& p, std::string_view v, const std::string& keyFile);

// In the data folder: the update servers from which a signed entry came (one base a line): from
// then on, one without is refused. And the download back-off.
inline constexpr char signedEntryFile[] = "imzali-kayit.txt";
inline constexpr char backoffFile[] = "indirme-bekleme.txt";
struct Backoff {
  int failures = 0;
  std::int64_t until = 0;  // unix seconds; no download before
  std::string entry;       // hex SHA-256 of the signed entry that failed; empty: none signed
  bool operator==(const Backoff&) const = default;
};
// The file's text and back (pure); a text that is not one reads as no back-off.
Backoff readBackoff(std::string_view text);
std::string backoffText(const Backoff& b);
// After one more failure at now, with first the first wait (pure): first, doubled at each
// failure before, at most backoffMaxSeconds; a first of 0 never waits.
Backoff afterFailure(Backoff b, std::int64_t now, std::int64_t first);

// ---- Update notice ----
inline constexpr char noticeTitle[] = "Lumavesta güncellemesi";
inline constexpr char noticeButton[] = "Güncelle";
inline std::string noticeText(const std::string& v) {
  return "Yeni sürüm " + v +
         " hazır. Güncelleme birkaç saniye sürer; uygulama kapanıp kendiliğinden yeniden açılır.";
}

// ---- Signature check ----
// Any thread. True only for a valid ECDSA P-256 / SHA-256 signature (standard base64 of raw
// r||s, or of strict DER when the raw reading fails) over exactly these bytes, under the key
// in keyFile (read at every call; a link there is no key file). Default key file:
// T::res() + "/update.pub".
bool verify(std::string_view package, std::string_view signature);
bool verify(std::string_view package, std::string_view signature, const std::string& keyFile);
// The same, given the SHA-256 digest of the package rather than its bytes.
bool verifyDigest(const Digest& digest, std::string_view signature, const std::string& keyFile);
Digest sha256(std::string_view bytes);

// ---- Installation ----
// What the script needs besides the work folder, the bundle and the process id.
struct Plan {
  std::string app = "Lumavesta.app";  // the checked bundle's folder in {W}/acik
  std::string version;                // V, recorded as refused when the new version fails
  std::string data;                   // the data folder; empty: T::dir()
  int reportWait = reportSeconds;
};
// The names the script and the version it starts agree on: updater/rollback.h.

// The installer script for work folder w, bundle b and process id pid (pure).
std::string script(const std::string& w, const std::string& b, long pid, const Plan& plan = {});

// What the extraction left at the top level of {W}/acik, and inside its one ".app" folder.
enum class Kind { none, folder, file, program, link, other };
struct Unpacked {
  std::vector<std::pair<std::string, Kind>> top;
  // Of the ".app" folder when the top level holds exactly one entry named so.
  Kind appRun = Kind::none;
  Kind info = Kind::none;
  std::optional<std::string> infoText;  // its Info.json, when a plain file
};
struct PackageVerdict {
  bool ok = false;
  std::string app;    // the bundle folder to install, when ok
  std::string found;  // the version its Info.json names; empty when none is readable
  std::string why;    // when not ok, the reason its log line gives
};
// May this package be installed as version v (pure): exactly one top-level entry named "*.app",
// a real folder holding a program AppRun and a plain file Info.json whose version is v by the
// version rule, read as the running version is once installed ("2.00.0" is "2.0.0"; "2.0" is
// not, as the version rule finds "2.0.0" newer than it and would offer it again).
PackageVerdict mayInstall(const Unpacked& u, std::string_view v);
// What a path is, links not followed; and what an extraction folder holds, as mayInstall reads it.
Kind kindOf(const std::string& path);
Unpacked unpacked(const std::string& acik);

// Why bundle b cannot be replaced by an update (a log line's reason), or absent when it can: what
// the swap needs, a real folder with a program AppRun, writable, in a writable folder that no
// other account can write (owned by this user or root, no write for group or others): there
// another account could plant the names the installer uses beside the bundle, and have the
// rollback run a tool of its own. Its name and its Info.json do not matter (without one it runs
// as version 0.0.0).
std::optional<std::string> notReplaceable(const std::string& b);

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
Installed launch(const std::string& v, Work& work, const std::string& app, const std::string& bundle,
                 const std::function<void()>& quit, int reportWait = reportSeconds);
// Updater thread: prepare() and then launch().
Installed install(const std::string& v, Work& work, const std::string& bundle, const std::function<void()>& quit,
                  int reportWait = reportSeconds);
// The same for package bytes in memory, first written to a new work folder; logs its own line.
// False when the installer did not start; nothing is left in the temporary folder then.
bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit, int reportWait = reportSeconds);

}  // namespace Updater
