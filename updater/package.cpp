// What may be installed, and over what: the package's own bundle and version, the running bundle's
// place, and the versions that a rollback refused.
#include "updater/package.h"

#include <ctime>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "updater/rollback.h"
#include "updater/version.h"

namespace Updater {
namespace {

bool endsWithApp(std::string_view name) { return name.size() > 4 && name.ends_with(".app"); }

std::string dataDir(const std::string& data) { return data.empty() ? T::dir() : data; }

}  // namespace

Kind kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::none;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return (st.st_mode & S_IXUSR) ? Kind::program : Kind::file;
  return Kind::other;
}

PackageVerdict mayInstall(const Unpacked& u, std::string_view v) {
  PackageVerdict out;
  std::vector<const std::pair<std::string, Kind>*> apps;
  for (const auto& e : u.top)
    if (endsWithApp(e.first)) apps.push_back(&e);
  // Read as T::version() reads it once this bundle runs.
  if (u.infoText) out.found = T::versionOf(*u.infoText).value_or("");
  if (apps.size() != 1) out.found.clear();  // no one bundle that the version could belong to
  const bool info = u.info == Kind::file || u.info == Kind::program;
  if (apps.size() != 1 || apps[0]->second != Kind::folder) {
    out.why = "paketteki sürüm " + (out.found.empty() ? std::string("yok") : out.found);
  } else if (u.appRun != Kind::program) {
    out.why = "pakette çalıştırılabilir AppRun yok";
  } else if (!info || out.found.empty()) {
    out.why = "paketteki sürüm yok";
  } else if (numbers(out.found, 0) != numbers(v, -1)) {
    // Read as T::version() reads it once this bundle runs: then the manifest's V is not newer,
    // and this version is not offered again.
    out.why = "paketteki sürüm " + out.found;
  } else {
    out.ok = true;
    out.app = apps[0]->first;
  }
  return out;
}

// Reads what the extraction left in folder acik, as mayInstall needs it.
Unpacked unpacked(const std::string& acik) {
  Unpacked u;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(acik, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    u.top.emplace_back(name, kindOf(acik + "/" + name));
  }
  std::sort(u.top.begin(), u.top.end());
  const auto apps = std::count_if(u.top.begin(), u.top.end(), [](const auto& e) { return endsWithApp(e.first); });
  if (apps != 1) return u;
  const auto& app = *std::find_if(u.top.begin(), u.top.end(), [](const auto& e) { return endsWithApp(e.first); });
  if (app.second != Kind::folder) return u;
  const std::string b = acik + "/" + app.first;
  u.appRun = kindOf(b + "/AppRun");
  u.info = kindOf(b + "/Info.json");
  if (u.info == Kind::file || u.info == Kind::program) u.infoText = T::readSmall(b + "/Info.json");
  return u;
}

std::optional<std::string> notReplaceable(const std::string& b) {
  std::string name = b;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const auto slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  // The swap renames the bundle, puts the new one in its place and starts its AppRun.
  if (kindOf(name) != Kind::folder || kindOf(name + "/AppRun") != Kind::program)
    return name + " kurulu bir uygulama paketi değil";
  // It renames the bundle in its folder and writes a new one there; the backup is removed
  // from inside.
  if (::access(name.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
    return name + " ya da bulunduğu klasör yazılamıyor";
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return name + " başka hesapların da yazabildiği bir klasörde";
  return std::nullopt;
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
  return refusal(*text, v, static_cast<std::int64_t>(std::time(nullptr)), changed);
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

}  // namespace Updater
