// The rollout of a manifest's version (see rollout_manifest.h).
#include "tools/rollout_manifest.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/clock.h"
#include "updater/rollout.h"

namespace tool {

// Builds, places and reads back the rollout object of an update manifest held as ordered JSON.
// rolloutJson makes the object, releaseRollout puts one into the manifest in place and stamps the
// release time, and rolloutChanged and describeRollout only read. The present time comes in as now
// from the caller, so one command can use the same instant throughout.
nlohmann::ordered_json rolloutJson(int share, int days, std::int64_t now) {
  nlohmann::ordered_json r = {{"share", share}};
  if (days > 0) {
    r["start"] = now;
    r["days"] = days;
  }
  r["changed"] = now;
  return r;
}

std::int64_t rolloutChanged(const nlohmann::ordered_json& manifest) {
  auto time = [](const nlohmann::ordered_json& o, const char* key) -> std::int64_t {
    // A missing, non-integer or negative time counts as 0, so it loses to the other one in the max
    // below: released 100 with changed -5 gives 100.
    const auto c = o.find(key);
    if (c == o.end() || !c->is_number_integer() || c->get<std::int64_t>() < 0) return 0;
    return c->get<std::int64_t>();
  };
  const auto r = manifest.find("rollout");
  return std::max(time(manifest, "released"), r != manifest.end() && r->is_object() ? time(*r, "changed") : 0);
}

std::optional<std::string> releaseRollout(nlohmann::ordered_json& manifest,
                                          const std::optional<nlohmann::ordered_json>& asked, std::int64_t now) {
  const auto platforms = manifest.find("platforms");
  // Call this before the platform's own entry is added: with an entry already in platforms, first
  // is false and no release time is written.
  const bool first = platforms == manifest.end() || !platforms->is_object() || platforms->empty();
  if (first) manifest["released"] = now;
  if (!asked) return std::nullopt;
  // A first entry replaces a rollout already in the manifest; a later one is taken only where
  // there is none.
  if (first || !manifest.contains("rollout")) {
    manifest["rollout"] = *asked;
    return std::nullopt;
  }
  return "release: the manifest offers " + manifest.value("version", std::string("?")) +
         " already; its rollout stays as it is, --rollout is not taken (change it with lumavesta-tool rollout)";
}

std::string utc(std::int64_t t) { return T::utcText(t, "%Y-%m-%d %H:%M UTC"); }

std::string describeRollout(const nlohmann::ordered_json& manifest, std::int64_t now) {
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
