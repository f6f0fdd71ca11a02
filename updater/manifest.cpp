// The manifest: what a body of it offers, and where it lies.
#include "updater/manifest.h"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

namespace Updater {

std::optional<Manifest> readManifest(std::string_view body) {
  // Strict JSON: no comments, and a body that is not one whole JSON text is no manifest.
  auto j = nlohmann::json::parse(body, nullptr, false, false);
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return std::nullopt;
  Manifest m{v->get<std::string>(), std::nullopt, std::nullopt};
  if (auto r = j.find("rollout"); r != j.end()) m.rollout = readRollout(r->dump()).value_or(Rollout{0, 0, 0});

  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return m;
  auto entry = platforms->find(platformKey);
  if (entry == platforms->end() || !entry->is_object()) return m;
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) return m;
  // Case-sensitive on purpose: only this exact prefix promises an encrypted download.
  if (!url->get_ref<const std::string&>().starts_with("https://")) return m;
  m.package = Package{url->get<std::string>(), sig->get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
  // The signed entry: the signature's presence is what counts; fields it needs that cannot be
  // read leave it unable to hold.
  if (auto es = entry->find("entrySignature"); es != entry->end())
    m.package->entrySignature = es->is_string() ? es->get<std::string>() : std::string();
  if (auto size = entry->find("size"); size != entry->end() && size->is_number_unsigned())
    m.package->size = size->get<std::uint64_t>();
  if (auto sha = entry->find("sha256"); sha != entry->end() && sha->is_string()) {
    const auto& h = sha->get_ref<const std::string&>();
    Digest d{};
    bool ok = h.size() == 2 * d.size();
    for (std::size_t i = 0; ok && i < d.size(); ++i) {
      auto [end, ec] = std::from_chars(h.data() + 2 * i, h.data() + 2 * i + 2, d[i], 16);
      ok = ec == std::errc() && end == h.data() + 2 * i + 2 && std::isxdigit(static_cast<unsigned char>(h[2 * i]));
    }
    if (ok) m.package->sha256 = d;
  }
  return m;
}

std::string manifestUrl(const std::string& base, std::int64_t now) {
  return base + updateFolder + "/latest.json?t=" + std::to_string(now);
}

}  // namespace Updater
