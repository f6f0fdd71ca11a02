#pragma once
// Staged releases: which terminals take a version while its rollout is partial. The publisher's
// tool describes a rollout by these same rules, so what the publisher is told is what the
// terminals do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace Updater
