#pragma once
// The signed package entry of a manifest, and the back-off of downloads after failures.
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/manifest.h"
#include "updater/verify.h"

namespace Updater {

// After a failed download (the network's fault or this disk's), a package whose signature does
// not hold or one that cannot be extracted or installed, the next download waits this long,
// twice as long after each further failure, at most a day.
inline constexpr long backoffSeconds = 30 * 60;
inline constexpr std::int64_t backoffMaxSeconds = 24 * 60 * 60;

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

}  // namespace Updater
