#pragma once
// Staged releases: which terminals take a version while its rollout is partial, and how the
// publisher's side reads a web server's access log to see how a release fares. Both sides use
// these same rules, so what the publisher is told is what the terminals do.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace Updater {

// The manifest's "rollout": a share of terminals in percent (0 halts), and optionally a ramp on
// which that share grows linearly to 100 over days, counted from start (unix seconds).
struct Rollout {
  int share = 100;
  std::int64_t start = 0;
  int days = 0;  // 0: no ramp
  bool operator==(const Rollout&) const = default;
};
// Reads a manifest's "rollout" value (pure). Absent for a value that is not a rollout: an object
// whose "share" is a whole number 0 to 100, with "start" (whole, >= 0) and "days" (whole, 1 to
// 3650) both present or both missing.
std::optional<Rollout> readRollout(std::string_view json);
// The share in force at unix time now (pure): 0 stays 0; before the ramp's start the share
// itself; then it grows to 100 at start + days.
int shareAt(const Rollout& r, std::int64_t now);
// The bucket 0 to 99 of a terminal id for version v (pure): SHA-256 of the id, a line feed and
// v, so each version orders the fleet anew.
int bucket(std::string_view id, std::string_view v);
// Whether the terminal with this id takes v now (pure).
inline bool takes(const Rollout& r, std::string_view id, std::string_view v, std::int64_t now) {
  return bucket(id, v) < shareAt(r, now);
}

// In the data folder: the terminal's random id, made once.
inline constexpr char idFile[] = "terminal-kimligi.txt";
// Updater thread. The id kept in the data folder (T::dir()); a new random one is made and kept
// (0600, through the data folder's atomic replace) when there is none readable. Never empty.
std::string terminalId();

// ---- Access log (the publisher's side) ----
// One request of a web server's access log in the common or combined format.
struct Hit {
  enum Kind { other, check, download, rollback } kind = other;
  std::string version;  // of a download or a rollback
  std::string package;  // a download's file name in the update folder
  std::string client;   // the address the request came from: the line's first field
  std::optional<std::int64_t> time;  // unix seconds, from the line's [time]
  long status = 0;
  std::int64_t bytes = -1;  // the body bytes sent ("-" is 0); -1 when the field is not a number
};
// Reads one line (pure); kind other for a line that is no request of the update folder. The
// request is read up to its closing quote, past the \" and \\ that Apache writes for a quote and
// a backslash in it; the status is exactly three digits.
Hit readHit(std::string_view line);

// What the update folder tells about a log: lines before since (unix seconds: the time of the
// rollout's last change; 0 when none is known) do not count, and a download counts only when the
// bytes sent are the size of its package (by file name).
struct Folder {
  std::int64_t since = 0;
  std::map<std::string, std::int64_t, std::less<>> sizes;
};

struct Tally {
  long checks = 0;     // manifest fetches answered 200 or 304
  long downloads = 0;  // client addresses that were sent the whole package
  long rollbacks = 0;  // of those, the addresses that reported a rollback
};
// What a log's lines say: checks belong to no version (the key "").
using Tallies = std::map<std::string, Tally>;

// Counts a log's lines one at a time, in any order (pure). A whole download and a rollback report
// count once per client address and version, and a report only from an address that was sent the
// whole package of that version: a report costs nothing to forge, a whole download costs its size.
class Count {
 public:
  explicit Count(Folder folder) : folder_(std::move(folder)) {}
  void add(const Hit& h);
  const Tallies& tallies() const { return tallies_; }
  Tallies& tallies() { return tallies_; }

 private:
  Folder folder_;
  Tallies tallies_;
  std::set<std::pair<std::string, std::string>> downloaded_, reported_;  // {version, client}
};
// Whether a version with this tally is halted when rollbacks may be at most pct % of downloads:
// more than that, and at least 3.
bool haltsAt(const Tally& t, double pct);

}  // namespace Updater
