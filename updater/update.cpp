// The update loop: the periodic check, from the manifest to the installer's start.
#include "updater/update.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/address.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/post.h"
#include "core/thread_name.h"
#include "updater/entry.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/package.h"
#include "updater/rollback.h"
#include "updater/rollout.h"
#include "updater/verify.h"
#include "updater/version.h"
#include "updater/work.h"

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


bool check(const Options& opts) {
  History fresh;
  return check(opts, fresh);
}

bool check(const Options& opts, History& history) {
  try {
    // A passing failure is tried again at every check but logged once per version and cause.
    auto once = [&history](const Numbers& v, Cause cause, const std::string& line) {
      if (history.logged.emplace(v, cause).second) T::log(line);
    };
    // A lasting fault is logged once; the version is not tried again in this run.
    auto skip = [&history](const Numbers& v, const std::string& line) {
      T::log(line);
      history.failed.insert(v);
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
      if (!history.misspelt) T::log(misspelt);
      history.misspelt = true;
      return false;
    }
    // Reachable again: the next time it is not is logged anew.
    std::erase_if(history.logged, [](const auto& e) { return e.first.empty(); });
    const std::string& v = m->version;
    const Numbers n = numbers(v, -1);
    // Not newer: the ordinary outcome of almost every check, logged by nobody.
    if (compare(T::version(), v) != Verdict::newer) return false;
    // A version with a lasting fault was logged then; one that was rolled back, at the start.
    const Refusal rolled = refusal(v);
    if (history.failed.count(n) || rolled == Refusal::refused) return false;
    // A staged release: this terminal waits until the share in force covers its bucket.
    if (m->rollout) {
      if (history.id.empty()) history.id = terminalId();
      if (!takes(*m->rollout, history.id, v, unixNow())) {
        if (history.waiting.insert(n).second) T::log(waiting(v));
        return false;
      }
    }
    if (rolled == Refusal::retry && history.retried.insert(n).second) T::log(retryLine(v));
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
      std::filesystem::remove_all(work.extracted(), ec);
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

void start(Options opts) {
  try {
    // Detached: the loop ends only when an installer has started, and has no stop flag; the
    // thread ends with the process.
    std::thread([opts = std::move(opts)] {
      T::nameThread("lv-updater");
      // The note is read and logged here, before any check; the report itself goes on a thread
      // of its own beside the first wait, so that a server slow to answer it (up to its 30 s)
      // never holds the first check back.
      // Joined when the updater's thread ends: it never runs on past it, and uses only what it
      // was given by value.
      std::jthread report;
      if (auto req = noteRollback(opts)) {
        try {
          report = std::jthread([req = std::move(*req)] { sendReport(req); });
        } catch (...) {
          // No thread to be had: no report this time; the note is gone, as after a failed send.
        }
      }
      sweep();
      History history;
      std::this_thread::sleep_for(opts.firstWait);
      while (!check(opts, history)) std::this_thread::sleep_for(opts.period);
    }).detach();
  } catch (...) {
    // No thread to be had: this run goes without updates; the terminal itself is unharmed.
  }
}

}  // namespace Updater
