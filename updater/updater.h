#pragma once
// The self-updater: a periodic manifest check, the package signature check, and the
// installation through a detached installer script. No GUI of its own: the notice and the
// final quit are handed in by the program, so the updater depends on the core only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace Updater {

struct Options {
  std::string base = settings::updateBase;  // scheme and host, no trailing "/"
  std::string caFile;                       // tests only; empty: the system's CA store
  std::chrono::seconds firstWait{20};
  std::chrono::seconds period{1800};
  std::string bundle;  // the bundle to replace; empty: the running one (T::bundle())
  std::string keyFile;  // the update key; empty: T::res() + "/update.pub"
  // Main thread: shows the update notice for version v; calls closed() once it is closed.
  std::function<void(const std::string& v, std::function<void()> closed)> notice;
  // Main thread: asks the application to terminate.
  std::function<void()> quit;
};

// Main thread. Starts the updater thread and returns at once.
void start(Options opts);
// Updater thread only: one whole check; blocks until it is over. Never throws.
void check(const Options& opts);
// Updater thread only: body of a 200 answer (600 s time-out, no cached answer); else absent.
std::optional<std::string> get(const std::string& url, const std::string& caFile = {});

// ---- Version rule (pure) ----
enum class Verdict { newer, notNewer, ignored };
// Pieces of a version text; an unreadable piece becomes bad.
std::vector<std::int64_t> numbers(std::string_view version, std::int64_t bad);
Verdict compare(std::string_view running, std::string_view candidate);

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
struct Package {
  std::string url, signature;
};
struct Manifest {
  std::string version;  // V, exactly as received
  std::optional<Package> package;
};
std::optional<Manifest> readManifest(std::string_view body);
// The manifest address at unix time now.
std::string manifestUrl(const std::string& base, std::int64_t now);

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
// in keyFile (read at every call). Default key file: T::res() + "/update.pub".
bool verify(std::string_view package, std::string_view signature);
bool verify(std::string_view package, std::string_view signature, const std::string& keyFile);

// ---- Installation ----
// The installer script for work folder w, bundle b and process id pid (pure).
std::string script(const std::string& w, const std::string& b, long pid);
// Updater thread: writes the package and the script, starts it detached, logs, and asks
// quit on the main context. False (after its log line) when it could not start.
bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit);

}  // namespace Updater
