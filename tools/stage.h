#pragma once
// The rollout of the version a manifest announces, as release and rollout write and show it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/clock.h"
#include "tools/tool.h"
#include "updater/rollout.h"

namespace tool {

// A whole number from lo to hi given to option, else a Usage error.
inline int wholeArg(const std::string& text, const char* option, int lo, int hi) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || n < lo || n > hi)
    throw Usage(std::string(option) + " must be a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got '" + text + "'");
  return static_cast<int>(n);
}

using T::unixNow;

// The manifest's "rollout" for a share, and a ramp of days starting now when days > 0. It says
// when it was changed: rollout-status counts only the access log's lines from then on, so a
// halt that was lifted is not made again by the reports that made it.
inline nlohmann::ordered_json rolloutJson(int share, int days, std::int64_t now) {
  nlohmann::ordered_json r = {{"share", share}};
  if (days > 0) {
    r["start"] = now;
    r["days"] = days;
  }
  r["changed"] = now;
  return r;
}

// When what a manifest offers last changed (unix seconds): its version's release or its
// rollout's last change, whichever is later; 0 when it says neither. Terminals read neither
// "released" nor "changed".
inline std::int64_t rolloutChanged(const nlohmann::ordered_json& manifest) {
  auto time = [](const nlohmann::ordered_json& o, const char* key) -> std::int64_t {
    const auto c = o.find(key);
    if (c == o.end() || !c->is_number_integer() || c->get<std::int64_t>() < 0) return 0;
    return c->get<std::int64_t>();
  };
  const auto r = manifest.find("rollout");
  return std::max(time(manifest, "released"), r != manifest.end() && r->is_object() ? time(*r, "changed") : 0);
}

// What release does with the rollout of the manifest it adds this platform's entry to; asked is
// the rollout of --rollout. A manifest that holds no entry yet is a new release of its version:
// it says when (rollout-status counts only the lines after it, so those of an earlier release of
// the same number are not this one's), and takes the rollout asked for. One that already offers
// the version to another platform keeps the rollout it has, a halt included, with the time of its
// last change: a second platform's release is no new rollout. A note for the publisher when the
// rollout asked for was not taken.
inline std::optional<std::string> releaseRollout(nlohmann::ordered_json& manifest,
                                                 const std::optional<nlohmann::ordered_json>& asked, std::int64_t now) {
  const auto platforms = manifest.find("platforms");
  const bool first = platforms == manifest.end() || !platforms->is_object() || platforms->empty();
  if (first) manifest["released"] = now;
  if (!asked) return std::nullopt;
  if (first || !manifest.contains("rollout")) {
    manifest["rollout"] = *asked;
    return std::nullopt;
  }
  return "release: the manifest offers " + manifest.value("version", std::string("?")) +
         " already; its rollout stays as it is, --rollout is not taken (change it with lumavesta-tool rollout)";
}

inline std::string utc(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// What a manifest's rollout means at now, in one line, as the terminals read it.
inline std::string describeRollout(const nlohmann::ordered_json& manifest, std::int64_t now) {
  const std::string v = manifest.value("version", std::string("?"));
  if (!manifest.contains("rollout")) return "version " + v + ": no rollout, offered to every terminal";
  const auto r = Updater::readRollout(manifest["rollout"].dump());
  if (!r) return "version " + v + ": unreadable rollout " + manifest["rollout"].dump() + ", held back from every terminal";
  const int now_ = Updater::shareAt(*r, now);
  if (r->share == 0) return "version " + v + ": halted (share 0 %), no further terminal takes it";
  std::string line = "version " + v + ": share " + std::to_string(r->share) + " %";
  if (r->days > 0)
    line += ", growing to 100 % over " + std::to_string(r->days) + " days from " + utc(r->start);
  return line + "; in force now: " + std::to_string(now_) + " %";
}

}  // namespace tool
