// What may be installed, and over what: the package's own bundle and version, and the running
// bundle's place.
#include "updater/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "updater/version.h"

namespace Updater {
namespace {

bool endsWithApp(std::string_view name) { return name.size() > 4 && name.ends_with(".app"); }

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

// Reads what the extraction left in folder, as mayInstall needs it.
Unpacked unpacked(const std::string& folder) {
  Unpacked u;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    u.top.emplace_back(name, kindOf(folder + "/" + name));
  }
  std::sort(u.top.begin(), u.top.end());
  const auto apps = std::count_if(u.top.begin(), u.top.end(), [](const auto& e) { return endsWithApp(e.first); });
  if (apps != 1) return u;
  const auto& app = *std::find_if(u.top.begin(), u.top.end(), [](const auto& e) { return endsWithApp(e.first); });
  if (app.second != Kind::folder) return u;
  const std::string b = folder + "/" + app.first;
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


}  // namespace Updater
