// Staged releases: the bucket rule, the share in force, the terminal's id, and access-log tallies.
#include "updater/rollout.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/t.h"
#include "updater/updater.h"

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

std::string_view field(std::string_view& rest) {
  const auto sp = rest.find(' ');
  std::string_view f = rest.substr(0, sp);
  rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  return f;
}

bool dotted(std::string_view v) {
  return !v.empty() && v.front() != '.' && v.back() != '.' && v.find("..") == std::string_view::npos &&
         v.find_first_not_of("0123456789.") == std::string_view::npos;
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
    const auto seed = sha256(std::to_string(::getpid()) + "/" + std::to_string(::time(nullptr)) + "/" + path);
    std::copy_n(seed.begin(), sizeof raw, raw);
  }
  const std::string id = hex(raw, sizeof raw);
  // Kept through the data folder's atomic replace (0600); should it fail, this run goes with
  // the id it made and the next one makes another.
  T::replaceFile(path, id + "\n");
  return id;
}

std::string reportUrl(const std::string& base, std::string_view v) {
  // Versions are dotted decimal; anything else is escaped so the address stays one request.
  std::string q;
  for (unsigned char c : v) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
        c == '_') {
      q += static_cast<char>(c);
    } else {
      static constexpr char digits[] = "0123456789ABCDEF";
      q += '%';
      q += digits[c >> 4];
      q += digits[c & 15];
    }
  }
  return base + reportPath + "?v=" + q + "&p=" + platformKey;
}

Hit readHit(std::string_view line) {
  Hit h;
  // host ident user [time] "METHOD target PROTOCOL" status bytes ...
  const auto open = line.find("] \"");
  if (open == std::string_view::npos) return h;
  std::string_view rest = line.substr(open + 3);
  const auto close = rest.find('"');
  if (close == std::string_view::npos) return h;
  std::string_view request = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view code = field(rest);
  long status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return h;
    status = status * 10 + (c - '0');
  }
  if (code.size() != 3) return h;

  const std::string_view method = field(request);
  if (method != "GET") return h;
  std::string_view target = field(request);
  // An absolute target (a proxy's log) counts by its path.
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  const auto qm = target.find('?');
  const std::string_view path = target.substr(0, qm);
  const std::string_view query = qm == std::string_view::npos ? std::string_view{} : target.substr(qm + 1);
  h.status = status;

  constexpr std::string_view folder = "/orbeno-terminal/";
  const auto at = path.find(folder);
  if (at == std::string_view::npos) return h;
  // The update folder may sit below a prefix of the host's; what follows it names the request.
  const std::string_view name = path.substr(at + folder.size());
  if (name == "latest.json") {
    if ((status >= 200 && status < 300) || status == 304) h.kind = Hit::check;
    return h;
  }
  if (path.substr(at) == reportPath) {
    std::string_view q = query;
    while (!q.empty()) {
      std::string_view pair = q.substr(0, q.find('&'));
      q.remove_prefix(std::min(q.size(), pair.size() + 1));
      if (pair.starts_with("v=") && dotted(pair.substr(2))) {
        h.kind = Hit::rollback;
        h.version = pair.substr(2);
      }
    }
    return h;
  }
  // NAME-V-PLATFORM.zip, as release names packages; only a whole answer is a download.
  if (!name.ends_with(".zip") || name.find('/') != std::string_view::npos || status != 200) return h;
  const std::string_view stem = name.substr(0, name.size() - 4);
  const auto plat = stem.rfind("-linux-");
  if (plat == std::string_view::npos) return h;
  const auto dash = stem.rfind('-', plat - 1);
  if (dash == std::string_view::npos || plat == 0) return h;
  const std::string_view v = stem.substr(dash + 1, plat - dash - 1);
  if (!dotted(v)) return h;
  h.kind = Hit::download;
  h.version = v;
  return h;
}

void add(Tallies& t, const Hit& h) {
  switch (h.kind) {
    case Hit::check:
      ++t[""].checks;
      break;
    case Hit::download:
      ++t[h.version].downloads;
      break;
    case Hit::rollback:
      ++t[h.version].rollbacks;
      break;
    case Hit::other:
      break;
  }
}

bool haltsAt(const Tally& t, double pct) {
  return t.rollbacks >= 3 && static_cast<double>(t.rollbacks) * 100.0 > pct * static_cast<double>(t.downloads);
}

}  // namespace Updater
