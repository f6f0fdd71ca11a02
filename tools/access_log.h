#pragma once
// The publisher's reading of a web server's access log, to see how a release fares: which
// requests of the update folder a line records, and what a log's lines tally to per version.
// Pure; any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tool::access {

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

}  // namespace tool::access
