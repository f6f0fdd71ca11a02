// What the installation and the version it starts agree on, and what a rollback leaves: the
// start report, the refusal record, the installer's notes, and the report to the update server.
#include "updater/rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/io.h"
#include "updater/manifest.h"
#include "updater/update.h"
#include "updater/version.h"
#include "updater/work.h"

namespace Updater {
namespace {

std::string dataDir(const std::string& data) { return data.empty() ? T::dir() : data; }

}  // namespace

std::string takeReportPath() {
  const char* v = std::getenv(reportVariable);
  // Copied before unsetenv, which may invalidate the pointer.
  std::string path = v ? v : "";
  ::unsetenv(reportVariable);
  return path;
}

StartReport::StartReport(std::string path, int up) : path_(std::move(path)), upSeconds_(up) {
  done_ = path_.empty();
}

StartReport::~StartReport() = default;

void StartReport::shown() {
  if (done_ || up_.pending()) return;
  up_.startSeconds(static_cast<unsigned>(std::max(upSeconds_, 0)), [this] { make(); });
}

void StartReport::ending(bool wasShown) {
  if (wasShown) make();
}

void StartReport::make() {
  if (done_) return;
  done_ = true;
  io::Fd fd = createNew(path_);
  if (fd) io::writeAll(fd.get(), T::version() + "\n");
}

Refusal refusal(std::string_view record, std::string_view v, std::int64_t now, std::int64_t unstamped) {
  const Numbers want = numbers(v, -1);
  if (want.empty() || std::find(want.begin(), want.end(), -1) != want.end()) return Refusal::none;
  int failures = 0;
  std::int64_t last = 0;
  while (!record.empty()) {
    const auto nl = record.find('\n');
    std::string_view line = record.substr(0, nl);
    record.remove_prefix(nl == std::string_view::npos ? record.size() : nl + 1);
    const auto space = line.find(' ');
    if (numbers(line.substr(0, space), -1) != want) continue;
    std::int64_t at = unstamped;
    if (space != std::string_view::npos) {
      const auto stamp = line.substr(space + 1);
      auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), at);
      if (ec != std::errc() || end != stamp.data() + stamp.size()) at = unstamped;
    }
    ++failures;
    last = std::max(last, at);
  }
  if (failures == 0) return Refusal::none;
  if (failures >= 2 || now - last < retryAfterSeconds) return Refusal::refused;
  return Refusal::retry;
}

Refusal refusal(const std::string& v, const std::string& data) {
  const std::string file = dataDir(data) + "/" + refusedFile;
  auto text = T::readSmall(file, 1024 * 1024);
  if (!text) return Refusal::none;
  // Lines that carry no time (an earlier version wrote them) count from the file's last change.
  struct stat st {};
  const std::int64_t changed = ::stat(file.c_str(), &st) == 0 ? st.st_mtime : 0;
  return refusal(*text, v, T::unixNow(), changed);
}

bool refused(const std::string& v, const std::string& data) { return refusal(v, data) == Refusal::refused; }

void reportRollback(const std::string& data) {
  auto logNote = [&](const char* name, const char* what) {
    const std::string note = dataDir(data) + "/" + name;
    auto text = T::readSmall(note, 4096);
    if (!text) return;
    // Removed first: should the log fail, the line is lost rather than written at every start.
    if (::unlink(note.c_str()) != 0) return;
    T::log("güncelleme " + text->substr(0, text->find('\n')) + what);
  };
  logNote(rolledBackFile, " başlamadı, önceki sürüme geri dönüldü");
  logNote(notPlacedFile, " yerine konamadı (kopyalama ya da değiş tokuş başarısız), önceki sürümle devam edildi");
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
  return base + updateFolder + "/" + reportName + "?v=" + q + "&p=" + platformKey;
}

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

void sendReport(const http::Request& req) {
  try {
    http::fetch(req);
  } catch (...) {
    // The report is a courtesy to the publisher; the terminal goes on without it.
  }
}

void tellRollback(const Options& opts) {
  if (auto req = noteRollback(opts)) sendReport(*req);
}

}  // namespace Updater
