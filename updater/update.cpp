// The update loop, the manifest and the version rule.
#include "updater/update.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/address.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/http.h"
#include "core/post.h"
#include "updater/manifest.h"
#include "updater/package.h"
#include "updater/rollback.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace Updater {
namespace {

constexpr char offline[] = "güncelleme denetimi yapılamadı (çevrimdışı olabilir)";
std::string noEntry(const std::string& v) { return "güncelleme " + v + ": Linux kaydı yok, atlandı"; }
std::string waiting(const std::string& v) { return "güncelleme " + v + ": aşamalı dağıtımda sıra henüz gelmedi"; }
std::string failed(const std::string& v) { return "güncelleme " + v + " indirilemedi ya da imza tutmadı"; }
std::string retryLine(const std::string& v) { return "güncelleme " + v + " bir kez geri alınmıştı, yeniden deneniyor"; }
constexpr char misspelt[] = "güncelleme bildirimi yok sayıldı: sürüm numarası düzgün yazılmamış";

std::string unsignedEntry(const std::string& v) {
  return "güncelleme " + v + ": paket kaydı imzasız, bu sunucudan imzalısı gelmişti; atlandı";
}
std::string deferredLine(const std::string& v, std::int64_t seconds) {
  return "güncelleme " + v + ": önceki indirme başarısız oldu, yeni indirme " + std::to_string((seconds + 59) / 60) +
         " dakika sonra";
}

void clearBackoff() { ::unlink((T::dir() + "/" + backoffFile).c_str()); }

// The update servers from which a signed entry came, one a line in the data folder.
bool signedEntriesRequired(const std::string& base) {
  const std::string text = T::readSmall(T::dir() + "/" + signedEntryFile, 64 * 1024).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (rest.substr(0, nl) == base) return true;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return false;
}
void requireSignedEntries(const std::string& base) {
  if (signedEntriesRequired(base) || base.find('\n') != std::string::npos) return;
  const std::string path = T::dir() + "/" + signedEntryFile;
  T::replaceFile(path, T::readSmall(path, 64 * 1024).value_or("") + base + "\n");
}

std::optional<std::int64_t> piece(std::string_view p) {
  std::string_view digits = p;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes "-" but not "+", and reads the sign itself so that INT64_MIN fits.
  std::string_view text = p.front() == '+' ? digits : p;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Tells the updater thread how the notice ended: closed by the person (its closed() call), or
// dropped unanswered when the last copy of that callback goes away (the terminal is closing, a
// dialog that could not be shown, a main-context job that never ran).
class Closer {
 public:
  std::future<bool> future() { return done_.get_future(); }
  void close() { settle(true); }
  ~Closer() { settle(false); }

 private:
  void settle(bool answered) {
    if (!settled_.exchange(true)) done_.set_value(answered);
  }
  std::promise<bool> done_;
  std::atomic<bool> settled_{false};
};

// Updater thread: shows the notice on the main context and waits until it is closed; false when
// it went away unanswered. A program without a notice (no window) goes on at once.
bool showNotice(const Options& opts, const std::string& v) {
  if (!opts.notice) return true;
  auto closer = std::make_shared<Closer>();
  auto closed = closer->future();
  T::post([notice = opts.notice, v, closer = std::move(closer)] { notice(v, [closer] { closer->close(); }); });
  return closed.get();
}

using T::unixNow;

}  // namespace

std::vector<std::int64_t> numbers(std::string_view version, std::int64_t bad) {
  std::vector<std::int64_t> list;
  while (true) {
    auto dot = version.find('.');
    std::string_view p = version.substr(0, dot);
    if (!p.empty()) list.push_back(piece(p).value_or(bad));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return list;
}

Verdict compare(std::string_view running, std::string_view candidate) {
  auto have = numbers(running, 0);
  auto offered = numbers(candidate, -1);
  if (std::find(offered.begin(), offered.end(), -1) != offered.end()) return Verdict::ignored;
  return std::lexicographical_compare(have.begin(), have.end(), offered.begin(), offered.end()) ? Verdict::newer
                                                                                                : Verdict::notNewer;
}

bool canonical(std::string_view version) {
  if (version.empty()) return false;
  while (true) {
    const auto dot = version.find('.');
    const std::string_view p = version.substr(0, dot);
    if (p.empty() || p.size() > 18 || (p.size() > 1 && p.front() == '0') ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    version.remove_prefix(dot + 1);
  }
}

bool dotted(std::string_view v) {
  return !v.empty() && v.front() != '.' && v.back() != '.' && v.find("..") == std::string_view::npos &&
         v.find_first_not_of("0123456789.") == std::string_view::npos;
}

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

Cause causeOf(const http::Response& r) {
  if (!r.ok) {
    switch (r.failure) {
      case http::Failure::timeout:
        return Cause::timeout;
      case http::Failure::size:
        return Cause::tooLarge;
      case http::Failure::sink:
        return Cause::local;
      default:
        return Cause::connection;
    }
  }
  if (r.status == 200) return Cause::none;
  return r.status >= 500 && r.status <= 599 ? Cause::serverError : Cause::status;
}

bool lasting(Cause c) {
  // Faults of the release itself: a package past the limit comes back as large next time.
  return c == Cause::signature || c == Cause::package || c == Cause::tooLarge;
}

http::Request request(const std::string& url, const std::string& caFile, std::size_t maxBody, long stall) {
  http::Request req;
  req.url = url;
  req.timeout = stall;
  req.stall = true;  // a slow shop line that keeps moving is not cut off
  req.fresh = true;
  req.caFile = caFile;
  req.maxBody = maxBody;
  req.over = http::Over::fail;
  req.httpsOnly = true;
  return req;
}

std::optional<std::string> get(const std::string& url, const std::string& caFile, std::size_t maxBody, long stall,
                               Cause* why) {
  auto res = http::fetch(request(url, caFile, maxBody, stall));
  const Cause cause = causeOf(res);
  if (why) *why = cause;
  if (cause != Cause::none) return std::nullopt;
  return std::move(res.body);
}

bool check(const Options& opts) {
  Memory fresh;
  return check(opts, fresh);
}

bool check(const Options& opts, Memory& memory) {
  try {
    // A passing failure is tried again at every check but logged once per version and cause.
    auto once = [&memory](const Numbers& v, Cause cause, const std::string& line) {
      if (memory.logged.emplace(v, cause).second) T::log(line);
    };
    // A lasting fault is logged once; the version is not tried again in this run.
    auto skip = [&memory](const Numbers& v, const std::string& line) {
      T::log(line);
      memory.failed.insert(v);
    };

    Cause why = Cause::none;
    auto body = get(manifestUrl(opts.base, unixNow()), opts.caFile, opts.manifestMax, opts.stall, &why);
    auto m = body ? readManifest(*body) : std::nullopt;
    T::replaceFile(T::dir() + "/" + lastCheckFile,
                   std::to_string(unixNow()) + " " +
                       (m ? (canonical(m->version) ? "version " + m->version : std::string("a version not spelt canonically"))
                          : body ? std::string("an answer that is no manifest")
                                                           : std::string("no manifest: not reached, or no 200 answer")) +
                       "\n");
    if (!m) {
      once({}, body ? Cause::notManifest : why, offline);
      return false;
    }
    // Spelt otherwise than canonically, a version would be offered again under each new spelling
    // of the same numbers after its refusal; the text that the log and the record carry is the
    // one spelling of its numbers. Logged once a run: the server answers, but says nothing.
    if (!canonical(m->version)) {
      if (!memory.misspelt) T::log(misspelt);
      memory.misspelt = true;
      return false;
    }
    // Reachable again: the next time it is not is logged anew.
    std::erase_if(memory.logged, [](const auto& e) { return e.first.empty(); });
    const std::string& v = m->version;
    const Numbers n = numbers(v, -1);
    // Not newer: the ordinary outcome of almost every check, logged by nobody.
    if (compare(T::version(), v) != Verdict::newer) return false;
    // A version with a lasting fault was logged then; one that was rolled back, at the start.
    const Refusal rolled = refusal(v);
    if (memory.failed.count(n) || rolled == Refusal::refused) return false;
    // A staged release: this terminal waits until the share in force covers its bucket.
    if (m->rollout) {
      if (memory.id.empty()) memory.id = terminalId();
      if (!takes(*m->rollout, memory.id, v, unixNow())) {
        if (memory.waiting.insert(n).second) T::log(waiting(v));
        return false;
      }
    }
    if (rolled == Refusal::retry && memory.retried.insert(n).second) T::log(retryLine(v));
    if (!m->package) {
      T::log(noEntry(v));
      return false;
    }
    // Announced only when it can be installed: a bundle that cannot be replaced would make the
    // terminal quit and come back to the same notice for ever.
    const std::string& bundle = opts.bundle.empty() ? T::bundle() : opts.bundle;
    if (auto reason = notReplaceable(bundle)) {
      skip(n, "güncelleme " + v + ": " + *reason + ", atlandı");
      return false;
    }
    // Everything that can go wrong with the release goes wrong before the notice: it says that
    // the new version is ready, and the click only starts the installer, so the terminal quits at
    // once rather than whenever a download ends, perhaps in the middle of an order. An address
    // that is no URL is the release's fault, as a bad signature is.
    if (!T::validUrl(m->package->url)) {
      skip(n, failed(v));
      return false;
    }
    const Package& pkg = *m->package;
    const std::string keyFile = opts.keyFile.empty() ? T::res() + "/update.pub" : opts.keyFile;
    // The entry's own signature binds the version to a size and a hash. Once one has come from
    // this update server, an entry without is refused: stripping it would undo the bounds.
    std::string entry;
    if (pkg.entrySignature) {
      if (!entryHolds(pkg, v, keyFile)) {
        skip(n, failed(v));
        return false;
      }
      entry = hexOf(sha256(entryText(platformKey, v, *pkg.size, *pkg.sha256)));
      requireSignedEntries(opts.base);
    } else if (signedEntriesRequired(opts.base)) {
      skip(n, unsignedEntry(v));
      return false;
    }
    // After failed downloads the next one waits, across restarts: an update host that answers
    // with a bad package at every check spends a shop's line once in a while, not all day. A
    // newly signed entry is the publisher's answer to the failure and is fetched at once.
    Backoff backoff = readBackoff(T::readSmall(T::dir() + "/" + backoffFile, 4096).value_or(""));
    if (backoff.failures && !entry.empty() && entry != backoff.entry) {
      clearBackoff();
      backoff = {};
    }
    // A wait past the longest was set under a clock that has since been put back: it is over.
    if (const std::int64_t now = unixNow(); backoff.until > now && backoff.until - now <= backoffMaxSeconds) {
      once(n, Cause::deferred, deferredLine(v, backoff.until - now));
      return false;
    }
    // The package goes straight to disk, hashed on the way: memory holds a few buffers of it.
    Work work;
    if (!work.ok()) {
      once(n, Cause::local, failedPrefix + work.error());
      return false;
    }
    // What was written goes first, so that the wait can be kept on a disk that the package filled.
    auto failedDownload = [&] {
      std::error_code ec;
      std::filesystem::remove(work.package(), ec);
      std::filesystem::remove_all(work.path() + "/acik", ec);
      Backoff next = afterFailure(backoff.entry == entry ? backoff : Backoff{}, unixNow(), opts.backoff.count());
      next.entry = entry;
      T::replaceFile(T::dir() + "/" + backoffFile, backoffText(next));
    };
    // A signed size ends the download as soon as it is passed.
    const std::size_t limit =
        pkg.entrySignature ? static_cast<std::size_t>(std::min<std::uint64_t>(*pkg.size, opts.packageMax)) : opts.packageMax;
    const Download got = download(pkg.url, work.package(), opts.caFile, limit, opts.stall);
    // A full temporary folder fails the same download at every check, and each try has spent
    // the line up to where the disk ran out: it waits as a remote failure does.
    if (got.cause == Cause::local) {
      failedDownload();
      once(n, Cause::local, failedPrefix + got.error);
      return false;
    }
    if (got.cause != Cause::none) {
      failedDownload();
      if (lasting(got.cause))
        skip(n, failed(v));
      else
        once(n, got.cause, failed(v));
      return false;
    }
    // Refused before anything reads it: not the signed size and hash.
    if (pkg.entrySignature && (got.size != *pkg.size || got.digest != *pkg.sha256)) {
      failedDownload();
      skip(n, failed(v));
      return false;
    }
    if (!verifyDigest(got.digest, pkg.signature, keyFile)) {
      failedDownload();
      skip(n, failed(v));
      return false;
    }
    auto report = [&](const Installed& done) {
      if (lasting(done.cause))
        skip(n, done.line);
      else
        once(n, done.cause, done.line);
    };
    // A package that cannot be extracted here (a full disk) or is no installable bundle is
    // downloaded again only after the wait, as one that failed on its way.
    std::string app;
    if (const Installed ready = prepare(v, work, app); ready.cause != Cause::none) {
      failedDownload();
      report(ready);
      return false;
    }
    clearBackoff();
    // Unanswered, the terminal is on its way out: closing it is no request to update and start
    // again. The prepared folder goes with work; the next check offers the version anew.
    if (!showNotice(opts, v)) return false;
    const Installed done = launch(v, work, app, bundle, opts.quit, opts.reportWait, opts.installerEnv);
    if (done.cause == Cause::none) return true;
    report(done);
  } catch (...) {
    // Out of memory or a broken thread primitive: this check is lost, the next one comes.
  }
  return false;
}

namespace {

// Logs what the installer noted (reportRollback); for a rollback whose note was taken, the
// request that tells the update server, which the caller sends. Never throws.
std::optional<http::Request> noteRollback(const Options& opts) {
  try {
    const std::string note = T::dir() + "/" + rolledBackFile;
    // Read as reportRollback reads it.
    const auto text = T::readSmall(note, 4096);
    // A failed copy or exchange is logged here too, and told to nobody: it says nothing of the
    // release.
    reportRollback();
    if (!text) return std::nullopt;
    const std::string v = text->substr(0, text->find('\n'));
    // Sent only once the note is gone, so that a note that cannot be removed is not reported at
    // every start.
    if (v.empty() || ::access(note.c_str(), F_OK) == 0) return std::nullopt;
    http::Request req;
    req.url = reportUrl(opts.base, v);
    req.timeout = 30;
    req.caFile = opts.caFile;
    req.maxBody = 64 * 1024;
    req.over = http::Over::drain;
    req.httpsOnly = true;
    return req;
  } catch (...) {
    return std::nullopt;
  }
}

void send(const http::Request& req) {
  try {
    http::fetch(req);
  } catch (...) {
    // The report is a courtesy to the publisher; the terminal goes on without it.
  }
}
}  // namespace

void tellRollback(const Options& opts) {
  if (auto req = noteRollback(opts)) send(*req);
}

void start(Options opts) {
  try {
    // Detached: the loop ends only when an installer has started, and has no stop flag; the
    // thread ends with the process.
    std::thread([opts = std::move(opts)] {
      pthread_setname_np(pthread_self(), "lv-updater");  // as the process's threads are listed
      // The note is read and logged here, before any check; the report itself goes on a thread
      // of its own beside the first wait, so that a server slow to answer it (up to its 30 s)
      // never holds the first check back.
      // Joined when the updater's thread ends: it never runs on past it, and uses only what it
      // was given by value.
      std::jthread report;
      if (auto req = noteRollback(opts)) {
        try {
          report = std::jthread([req = std::move(*req)] { send(req); });
        } catch (...) {
          // No thread to be had: no report this time; the note is gone, as after a failed send.
        }
      }
      sweep();
      Memory memory;
      std::this_thread::sleep_for(opts.firstWait);
      while (!check(opts, memory)) std::this_thread::sleep_for(opts.period);
    }).detach();
  } catch (...) {
    // No thread to be had: this run goes without updates; the terminal itself is unharmed.
  }
}

}  // namespace Updater
