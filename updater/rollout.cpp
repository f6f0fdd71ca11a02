// Staged releases: the manifest's rollout, the share in force, the bucket rule and the terminal's id.
#include "updater/rollout.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/files.h"
#include "updater/verify.h"

namespace Updater {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool isId(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A whole number held by a JSON value, as a publisher's tool or hand may write it (5 or 5.0).
std::optional<std::int64_t> whole(const nlohmann::json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (d >= -9e15 && d <= 9e15 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Rollout> readRollout(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false, false);
  if (!j.is_object()) return std::nullopt;
  auto share = j.find("share");
  if (share == j.end()) return std::nullopt;
  auto s = whole(*share);
  if (!s || *s < 0 || *s > 100) return std::nullopt;
  Rollout r{static_cast<int>(*s), 0, 0};
  auto start = j.find("start");
  auto days = j.find("days");
  if ((start == j.end()) != (days == j.end())) return std::nullopt;
  if (start == j.end()) return r;
  auto t = whole(*start);
  auto d = whole(*days);
  if (!t || *t < 0 || !d || *d < 1 || *d > 3650) return std::nullopt;
  r.start = *t;
  r.days = static_cast<int>(*d);
  return r;
}

int shareAt(const Rollout& r, std::int64_t now) {
  if (r.share <= 0) return 0;
  if (r.days <= 0 || now <= r.start) return std::min(r.share, 100);
  const std::int64_t span = std::int64_t{r.days} * 86400;
  const std::int64_t gone = std::min(now - r.start, span);
  return static_cast<int>(r.share + (100 - r.share) * gone / span);
}

int bucket(std::string_view id, std::string_view v) {
  std::string text(id);
  text += '\n';
  text += v;
  const Digest d = sha256(text);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | d[i];
  return static_cast<int>(n % 100);
}

std::string terminalId() {
  const std::string path = T::dir() + "/" + idFile;
  std::string text = T::readSmall(path, 64).value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (isId(text)) return text;

  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    // No randomness to be had: the process's own values at least spread the fleet.
    const auto seed = sha256(std::to_string(::getpid()) + "/" + std::to_string(T::unixNow()) + "/" + path);
    std::copy_n(seed.begin(), sizeof raw, raw);
  }
  const std::string id = hex(raw, sizeof raw);
  // Kept through the data folder's atomic replace (0600); should it fail, this run goes with
  // the id it made and the next one makes another.
  T::replaceFile(path, id + "\n");
  return id;
}

}  // namespace Updater
