// The signed package entry of the manifest, and the back-off of downloads after failures.
#include "updater/entry.h"

#include <algorithm>
#include <charconv>
#include <string>


namespace Updater {

std::string hexOf(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string entryText(std::string_view platform, std::string_view v, std::uint64_t size, const Digest& sha256) {
  // One field a line: none of them can hold a line feed (the version is canonical, the key fixed),
  // so no two entries give one text.
  std::string t = "lumavesta-paket-kaydi 1\n";
  t.append(platform).append("\n").append(v).append("\n");
  t += std::to_string(size) + "\n" + hexOf(sha256) + "\n";
  return t;
}

bool entryHolds(const Package& p, std::string_view v, const std::string& keyFile) {
  // An empty package is none; its size would also read as no bound to the download.
  if (!p.entrySignature || !p.size || !p.sha256 || *p.size == 0) return false;
  return verify(entryText(platformKey, v, *p.size, *p.sha256), *p.entrySignature, keyFile);
}

Backoff readBackoff(std::string_view text) {
  // "FAILURES UNTIL [ENTRY]\n"
  Backoff b;
  auto field = [&text]() {
    const auto end = text.find_first_of(" \n");
    std::string_view f = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return f;
  };
  auto number = [](std::string_view f, std::int64_t& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && end == f.data() + f.size() && out >= 0;
  };
  std::int64_t failures = 0;
  if (!number(field(), failures) || !number(field(), b.until) || failures > 64) return {};
  b.failures = static_cast<int>(failures);
  b.entry = std::string(field());
  if (!b.entry.empty() &&
      (b.entry.size() != 64 || b.entry.find_first_not_of("0123456789abcdef") != std::string::npos))
    return {};
  return b;
}

std::string backoffText(const Backoff& b) {
  return std::to_string(b.failures) + " " + std::to_string(b.until) + (b.entry.empty() ? "" : " " + b.entry) + "\n";
}

Backoff afterFailure(Backoff b, std::int64_t now, std::int64_t first) {
  b.failures = std::min(b.failures + 1, 64);
  std::int64_t wait = std::max<std::int64_t>(first, 0);
  for (int i = 1; i < b.failures && wait < backoffMaxSeconds; ++i) wait *= 2;
  b.until = now + std::min(wait, backoffMaxSeconds);
  return b;
}

}  // namespace Updater
