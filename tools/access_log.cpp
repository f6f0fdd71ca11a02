// The access-log reader of the publisher's side: a line's request of the update folder, and the
// tallies of whole downloads and the rollback reports of their clients.
#include "tools/access_log.h"

#include <algorithm>

#include "updater/manifest.h"
#include "updater/rollback.h"
#include "updater/version.h"

namespace tool::access {
namespace {

using Updater::dotted;
using Updater::reportName;
using Updater::updateFolder;

std::string_view field(std::string_view& rest) {
  const auto sp = rest.find(' ');
  std::string_view f = rest.substr(0, sp);
  rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  return f;
}

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "17/Dec/2026:06:20:16 +0000" as unix seconds; absent for anything else.
std::optional<std::int64_t> logTime(std::string_view t) {
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' || t[17] != ':' || t[20] != ' ' ||
      (t[21] != '+' && t[21] != '-'))
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> int {
    const std::string_view d = t.substr(at, n);
    if (!digits(d)) return -1;
    int v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
  };
  const auto month = months.find(t.substr(3, 3));
  const int day = num(0, 2), year = num(7, 4), hour = num(12, 2), minute = num(15, 2), second = num(18, 2),
            zh = num(22, 2), zm = num(24, 2);
  if (month == std::string_view::npos || month % 3 || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || zh < 0 || zm < 0 || zm > 59)
    return std::nullopt;
  const std::int64_t offset = (t[21] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  return daysFromCivil(year, static_cast<unsigned>(month / 3 + 1), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

}  // namespace

Hit readHit(std::string_view line) {
  Hit h;
  // host ident user [time] "METHOD target PROTOCOL" status bytes ...
  // The user may be the client's own text, but a quote in it is escaped, so the first `] "` ends
  // the time, which has a fixed width.
  const auto open = line.find("] \"");
  if (open == std::string_view::npos) return h;
  const auto client = line.find(' ');
  if (client == 0 || client == std::string_view::npos || client > open) return h;
  constexpr std::size_t timeWidth = 26;  // 17/Dec/2026:06:20:16 +0000
  if (open > timeWidth && line[open - timeWidth - 1] == '[') h.time = logTime(line.substr(open - timeWidth, timeWidth));
  std::string_view rest = line.substr(open + 3);
  std::size_t close = 0;
  while (close < rest.size() && rest[close] != '"') close += rest[close] == '\\' ? 2 : 1;
  if (close >= rest.size()) return h;
  std::string_view request = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  if (rest.empty() || rest.front() != ' ') return h;
  rest.remove_prefix(1);
  const std::string_view code = field(rest);
  if (code.size() != 3 || !digits(code)) return h;
  const long status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  const std::string_view sent = field(rest);
  std::int64_t bytes = -1;
  if (sent == "-") {
    bytes = 0;
  } else if (sent.size() <= 18 && digits(sent)) {
    bytes = 0;
    for (char c : sent) bytes = bytes * 10 + (c - '0');
  }

  const std::string_view method = field(request);
  if (method != "GET") return h;
  // Terminals ask for a path; an absolute target names a host of the sender's choosing.
  const std::string_view target = field(request);
  if (target.empty() || target.front() != '/') return h;
  const auto qm = target.find('?');
  const std::string_view path = target.substr(0, qm);
  const std::string_view query = qm == std::string_view::npos ? std::string_view{} : target.substr(qm + 1);
  h.status = status;
  h.bytes = bytes;
  h.client = line.substr(0, client);

  static const std::string folder = std::string(updateFolder) + "/";
  const auto at = path.find(folder);
  if (at == std::string_view::npos) return h;
  // The update folder may sit below a prefix of the host's; what follows it names the request.
  const std::string_view name = path.substr(at + folder.size());
  if (name == "latest.json") {
    if ((status >= 200 && status < 300) || status == 304) h.kind = Hit::check;
    return h;
  }
  if (name == reportName) {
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
  h.package = name;
  return h;
}

void Count::add(const Hit& h) {
  if (h.kind == Hit::other) return;
  // Before the rollout's last change: what led to a halt, or what a lifted halt set aside.
  if (folder_.since > 0 && (!h.time || *h.time < folder_.since)) return;
  if (h.kind == Hit::check) {
    ++tallies_[""].checks;
    return;
  }
  if (h.client.empty()) return;
  auto key = std::make_pair(h.version, h.client);
  if (h.kind == Hit::download) {
    const auto size = folder_.sizes.find(h.package);
    if (size == folder_.sizes.end() || h.bytes != size->second) return;
    if (!downloaded_.insert(key).second) return;
    Tally& t = tallies_[h.version];
    ++t.downloads;
    if (reported_.count(key)) ++t.rollbacks;
    return;
  }
  if (!reported_.insert(key).second) return;
  if (downloaded_.count(key)) ++tallies_[h.version].rollbacks;
}

bool haltsAt(const Tally& t, double pct) {
  return t.rollbacks >= 3 && static_cast<double>(t.rollbacks) * 100.0 > pct * static_cast<double>(t.downloads);
}

}  // namespace tool::access
