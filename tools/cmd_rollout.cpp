// lumavesta-tool rollout and rollout-status: the share of terminals that take the version in an
// update folder, and what a web server's access log says about how that version fares.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/gptr.h"
#include "tools/access_log.h"
#include "tools/args.h"
#include "tools/files.h"
#include "tools/rollout_manifest.h"
#include "tools/tool.h"
#include "updater/manifest.h"
#include "updater/rollout.h"

namespace cmd_rollout {
namespace {

namespace fs = std::filesystem;
using tool::fail;

// Two commands work on the latest.json of an update folder: one shows or sets the share of its
// rollout, the other tallies access logs against the folder's packages and prints a table by
// version. Both load the manifest through readManifest and change it only through setShare, which
// passes the current time into the new rollout entry. For the table, folderOf collects the package
// sizes and the start time, then readLog turns each log into hits that feed one shared count. When
// a halt limit is given, the finished tally of the manifest's version can set its share to 0.
std::string manifestPath(const std::string& dir) { return dir + Updater::updateFolder + "/latest.json"; }

// The ordered JSON type keeps members as they stand in the file, so a manifest written back by
// setShare does not come out reshuffled.
nlohmann::ordered_json readManifest(const std::string& path) {
  if (!fs::exists(path)) fail(path + " does not exist; make it with release");
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so meets
  // the same refusal below. There contains comes before m["version"], because operator[] would add
  // a missing member as null.
  auto m = nlohmann::ordered_json::parse(tool::readFile(path), nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    fail(path + " is not an update manifest");
  return m;
}

// One atomic replace: a terminal reads the old manifest or the new one, never a part.
void setShare(const std::string& path, nlohmann::ordered_json& m, int share, int days) {
  // The whole rollout member is replaced, so an earlier ramp is not merged in. The caller's m
  // changes too, and what it prints afterwards describes the new state.
  m["rollout"] = tool::rolloutJson(share, days, T::unixNow());
  tool::writeFile(path, m.dump(2) + "\n");
}

int rollout(const tool::Args& args) {
  auto p = tool::parse(args, {}, {"--ramp-days"});
  if (p.pos.empty() || p.pos.size() > 2) throw tool::Usage("give the update folder and, to change it, a share");
  const std::string path = manifestPath(p.pos[0]);
  auto m = readManifest(path);
  if (p.pos.size() == 2) {
    const int share = tool::wholeArg(p.pos[1], "the share", 0, 100);
    // 0 stands for no ramp; it cannot come from the option itself, whose lowest accepted value is
    // 1.
    const int days = p.has("--ramp-days") ? tool::wholeArg(*p.value("--ramp-days"), "--ramp-days", 1, 3650) : 0;
    // A share of 0 or 100 leaves nothing to grow, so "DIR 100 --ramp-days 7" is refused here,
    // before setShare touches the manifest.
    if (days > 0 && (share == 0 || share == 100)) throw tool::Usage("--ramp-days needs a share from 1 to 99");
    setShare(path, m, share, days);
  } else if (p.has("--ramp-days")) {
    throw tool::Usage("--ramp-days needs a share");
  }
  std::printf("%s\n", tool::describeRollout(m, T::unixNow()).c_str());
  return 0;
}

// The sizes of the packages a whole download must have: the zips in the update folder, and
// for a package not there, the size its manifest entry states.
tool::access::Folder folderOf(const std::string& dir, const nlohmann::ordered_json& m) {
  tool::access::Folder f;
  f.since = tool::rolloutChanged(m);
  std::error_code ec;
  // With an error code given, a folder that cannot be opened yields no entries instead of
  // throwing; the sizes then come from the manifest alone.
  for (const auto& e : fs::directory_iterator(dir + Updater::updateFolder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".zip") && e.is_regular_file(ec)) f.sizes[name] = static_cast<std::int64_t>(e.file_size(ec));
  }
  if (m.contains("platforms") && m["platforms"].is_object())
    for (const auto& [key, entry] : m["platforms"].items()) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("size") ||
          !entry["size"].is_number_integer())
        continue;
      const std::string url = entry["url"].get<std::string>();
      // emplace keeps an entry that exists, so the size of the zip on disk wins over the stated
      // one. The name is what follows the last slash: in "a/b/x.zip" that slash is at 3 and
      // substr(4) gives "x.zip"; without a slash, npos + 1 is 0 and the whole text is the name.
      f.sizes.emplace(url.substr(url.rfind('/') + 1), entry["size"].get<std::int64_t>());
    }
  return f;
}

// Each line of an access log, plain or gzip-compressed (as logrotate leaves the older ones; told
// by the first two bytes, not by the name). A file that cannot be read, a compressed one that does
// not decompress whole, and one with lines none of which is an access log's request are refused:
// counting nothing from them would show a release as untouched.
void readLog(const std::string& log, const std::function<void(const tool::access::Hit&)>& add) {
  GRef<GFile> file = GRef<GFile>::adopt(g_file_new_for_path(log.c_str()));
  GError* raw = nullptr;
  GRef<GInputStream> in = GRef<GInputStream>::adopt(G_INPUT_STREAM(g_file_read(file.get(), nullptr, &raw)));
  // Shared by the Gio calls here, which report through raw. GPtr takes the error over and raw is
  // cleared, so it has one owner while the message is built.
  auto failed = [&](const std::string& what) {
    GPtr<GError> e(raw);
    raw = nullptr;
    fail(what + ": " + (e ? e->message : "unknown error"));
  };
  if (!in) failed("cannot read " + log);
  // The magic bytes are read through a buffer that gives them back to the reader.
  GRef<GInputStream> buffered =
      GRef<GInputStream>::adopt(g_buffered_input_stream_new(in.get()));
  auto* peek = G_BUFFERED_INPUT_STREAM(buffered.get());
  if (g_buffered_input_stream_fill(peek, 2, nullptr, &raw) < 0) failed("cannot read " + log);
  gsize have = 0;
  const auto* head = static_cast<const unsigned char*>(g_buffered_input_stream_peek_buffer(peek, &have));
  // An empty or one-byte file fails the length test before head is read, and goes on as plain
  // text.
  const bool gzip = have >= 2 && head[0] == 0x1f && head[1] == 0x8b;
  GRef<GInputStream> source = buffered;
  if (gzip) {
    GRef<GZlibDecompressor> z = GRef<GZlibDecompressor>::adopt(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    // Peeking consumed nothing, so the decompressor still gets the gzip header from its first
    // byte.
    source = GRef<GInputStream>::adopt(g_converter_input_stream_new(buffered.get(), G_CONVERTER(z.get())));
  }
  const std::string what = gzip ? log + " (gzip)" : log;
  long lines = 0, requests = 0;
  std::string pending;
  auto line = [&](std::string_view text) {
    ++lines;
    const tool::access::Hit h = tool::access::readHit(text);
    if (h.time) ++requests;
    add(h);
  };
  char buf[1 << 16];
  while (true) {
    const gssize n = g_input_stream_read(source.get(), buf, sizeof buf, nullptr, &raw);
    if (n < 0) failed("cannot read " + what);
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    // A read can end in the middle of a line, so the rest waits in pending for the next one. With
    // "ab\ncd\nef", from goes 0, 3, 6: "ab" and "cd" are handed on and the erase leaves "ef". The
    // views point into pending, hence the erase only after the loop.
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      line(std::string_view(pending).substr(from, nl - from));
    pending.erase(0, from);
  }
  if (!pending.empty()) line(pending);
  // An empty log passes, as does one with a single readable request among other lines.
  if (lines > 0 && requests == 0)
    fail(what + " is not an access log: none of its " + std::to_string(lines) +
         " lines is a request in the common or combined format");
}

int status(const tool::Args& args) {
  auto p = tool::parse(args, {}, {"--dir", "--halt-above"});
  if (p.pos.empty()) throw tool::Usage("give at least one access log");
  std::optional<double> haltAbove;
  if (auto h = p.value("--halt-above")) {
    char* end = nullptr;
    const double pct = std::strtod(h->c_str(), &end);
    // *end catches trailing text such as "5%", and the empty check is needed because strtod then
    // stops at the terminator as well. The negated range also refuses "nan", for which both
    // comparisons are false.
    if (h->empty() || *end || !(pct >= 0 && pct <= 100)) throw tool::Usage("--halt-above must be a percentage, got '" + *h + "'");
    haltAbove = pct;
  }
  const auto dir = p.value("--dir");
  // Only the update folder tells a whole download from a cut one, and since when lines count.
  if (!dir) throw tool::Usage("--dir is needed: the update folder whose packages and rollout the log is read against");

  auto m = readManifest(manifestPath(*dir));
  const std::string current = m["version"].get<std::string>();
  tool::access::Folder folder = folderOf(*dir, m);
  if (m.contains("platforms") && m["platforms"].is_object())
    for (const auto& [key, entry] : m["platforms"].items()) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
      const std::string url = entry["url"].get<std::string>();
      const std::string name = url.substr(url.rfind('/') + 1);
      // This has to run before folder is moved into count below, which leaves its sizes unusable
      // here.
      if (!folder.sizes.count(name))
        std::fprintf(stderr, "rollout-status: %s is not in %s%s and its entry states no size: its "
                     "downloads cannot be told whole, none is counted\n", name.c_str(), dir->c_str(),
                     Updater::updateFolder);
    }
  tool::access::Count count(std::move(folder));
  const std::int64_t since = tool::rolloutChanged(m);
  // One count takes the hits of all the logs, so the table and the halt decision rest on them
  // together, not on each log apart.
  for (const auto& log : p.pos) readLog(log, [&](const tool::access::Hit& h) { count.add(h); });
  tool::access::Tallies& tallies = count.tallies();
  tallies[current];  // shown even before its first download

  const auto now = T::unixNow();
  if (since > 0) std::printf("counted from %s, the rollout's last change\n", tool::utc(since).c_str());
  std::printf("manifest checks: %ld\n", tallies.count("") ? tallies[""].checks : 0L);
  std::printf("%-14s %10s %10s %10s  %s\n", "version", "downloads", "rollbacks", "rollback%", "share in force");
  for (const auto& [v, t] : tallies) {
    if (v.empty()) continue;
    std::string share = "-";
    if (v == current) {
      // A manifest without a rollout member gets the default Rollout; one whose member readRollout
      // cannot read gives no value and is shown as held back.
      const auto r = m.contains("rollout") ? Updater::readRollout(m["rollout"].dump())
                                           : std::optional<Updater::Rollout>(Updater::Rollout{});
      share = r ? std::to_string(Updater::shareAt(*r, now)) + " %" : "held back (unreadable rollout)";
    }
    // 3 rollbacks of 40 downloads give 7.5; with no downloads the rate is set to 0 rather than
    // divided by zero.
    const double pct = t.downloads ? 100.0 * static_cast<double>(t.rollbacks) / static_cast<double>(t.downloads) : 0.0;
    std::printf("%-14s %10ld %10ld %10.1f  %s\n", v.c_str(), t.downloads, t.rollbacks, pct, share.c_str());
  }
  if (haltAbove) {
    const tool::access::Tally& t = tallies[current];
    // A missing share reads as -1, so it does not pass for a halt. A rollout already at 0 is left
    // alone: writing it again on each run would put a new time into it.
    const bool halted = m.contains("rollout") && m["rollout"].is_object() && m["rollout"].value("share", -1) == 0;
    if (tool::access::haltsAt(t, *haltAbove) && !halted) {
      setShare(manifestPath(*dir), m, 0, 0);
      std::printf("halted %s: %ld rollbacks of %ld downloads, above %g %%\n", current.c_str(), t.rollbacks,
                  t.downloads, *haltAbove);
    }
  }
  // The status is 0 after a halt too; a calling script can tell one only from the "halted" line or
  // the manifest.
  return 0;
}

tool::Register regRollout({"rollout", "[--ramp-days D] DIR [PCT]",
                           "show the rollout of the version in DIR/orbeno-terminal/latest.json, or set its share to "
                           "PCT % (0 halts it), growing to all over D days with --ramp-days; one atomic replace",
                           rollout});
tool::Register regStatus({"rollout-status", "--dir DIR [--halt-above PCT] ACCESS_LOG...",
                          "count manifest checks, whole package downloads and rollback reports per version in web "
                          "server access logs (common or combined format, plain or gzip-compressed), from the rollout's last change on, each "
                          "client address once per version, a report only from an address that downloaded that "
                          "version whole; DIR is the update folder (its latest.json and packages); with "
                          "--halt-above, set the share to 0 when rollbacks exceed PCT % of downloads (at least 3)",
                          status});

}  // namespace
}  // namespace cmd_rollout
