#pragma once
// The rollout of the version a manifest announces, as release and rollout write and show it.
// Pure; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tool {

// The manifest's "rollout" for a share, and a ramp of days starting now when days > 0. It says
// when it was changed: rollout-status counts only the access log's lines from then on, so a
// halt that was lifted is not made again by the reports that made it.
nlohmann::ordered_json rolloutJson(int share, int days, std::int64_t now);

// When what a manifest offers last changed (unix seconds): its version's release or its
// rollout's last change, whichever is later; 0 when it says neither. Terminals read neither
// "released" nor "changed".
std::int64_t rolloutChanged(const nlohmann::ordered_json& manifest);

// What release does with the rollout of the manifest it adds this platform's entry to; asked is
// the rollout of --rollout. A manifest that holds no entry yet is a new release of its version:
// it says when (rollout-status counts only the lines after it, so those of an earlier release of
// the same number are not this one's), and takes the rollout asked for. One that already offers
// the version to another platform keeps the rollout it has, a halt included, with the time of its
// last change: a second platform's release is no new rollout. A note for the publisher when the
// rollout asked for was not taken.
std::optional<std::string> releaseRollout(nlohmann::ordered_json& manifest,
                                          const std::optional<nlohmann::ordered_json>& asked, std::int64_t now);

// A time (unix seconds) as the rollout's lines show it: "2027-01-03 15:04 UTC".
std::string utc(std::int64_t t);

// What a manifest's rollout means at now, in one line, as the terminals read it.
std::string describeRollout(const nlohmann::ordered_json& manifest, std::int64_t now);

}  // namespace tool
