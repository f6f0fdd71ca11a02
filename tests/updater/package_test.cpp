// Which extracted package may be installed as version V, and over which bundle: the pure rule on
// a table, the same rule on what real extractions leave, and the checks of the running bundle's
// place on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/servers.h"
#include "updater/package.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;
using Updater::Kind;

TEST(MayInstall, Table) {
  auto infoOf = [](const std::string& v) { return R"({"CFBundleShortVersionString": ")" + v + R"("})"; };
  const std::string info = infoOf("2.0.0");
  const std::string noVersion = "paketteki sürüm yok", noAppRun = "pakette çalıştırılabilir AppRun yok";
  struct Row {
    const char* what;
    Updater::Unpacked u;
    bool ok;
    std::string app, found, why;
  } rows[] = {
      {"one bundle of version V", {{{"Lumavesta.app", Kind::folder}}, Kind::program, Kind::file, info}, true,
       "Lumavesta.app", "2.0.0", ""},
      {"other entries beside it", {{{"BENIOKU.txt", Kind::file}, {"X.app", Kind::folder}}, Kind::program, Kind::file, info},
       true, "X.app", "2.0.0", ""},
      {"another version", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, infoOf("1.0.0")}, false, "", "1.0.0",
       "paketteki sürüm 1.0.0"},
      {"V with a leading zero", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, infoOf("2.00.0")}, true, "L.app",
       "2.00.0", ""},
      {"V with a plus sign and an empty piece", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, infoOf("+2..0.0")},
       true, "L.app", "+2..0.0", ""},
      {"V with a suffix the running version reads as 0", {{{"L.app", Kind::folder}}, Kind::program, Kind::file,
                                                         infoOf("2.0.0-rc")},
       true, "L.app", "2.0.0-rc", ""},
      // Installed, "2.0" would find the manifest's "2.0.0" newer and take it again at every check.
      {"a shorter list (2.0)", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, infoOf("2.0")}, false, "", "2.0",
       "paketteki sürüm 2.0"},
      {"a longer list (2.0.0.0)", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, infoOf("2.0.0.0")}, false, "",
       "2.0.0.0", "paketteki sürüm 2.0.0.0"},
      {"an empty version", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, infoOf("")}, false, "", "", noVersion},
      {"version as a number", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, R"({"CFBundleShortVersionString": 2})"},
       false, "", "", noVersion},
      {"Info.json not JSON", {{{"L.app", Kind::folder}}, Kind::program, Kind::file, "2.0.0"}, false, "", "", noVersion},
      {"Info.json executable", {{{"L.app", Kind::folder}}, Kind::program, Kind::program, info}, true, "L.app", "2.0.0", ""},
      {"no Info.json", {{{"L.app", Kind::folder}}, Kind::program, Kind::none, std::nullopt}, false, "", "", noVersion},
      {"Info.json a link", {{{"L.app", Kind::folder}}, Kind::program, Kind::link, std::nullopt}, false, "", "", noVersion},
      {"no AppRun", {{{"L.app", Kind::folder}}, Kind::none, Kind::file, info}, false, "", "2.0.0", noAppRun},
      {"AppRun not a program", {{{"L.app", Kind::folder}}, Kind::file, Kind::file, info}, false, "", "2.0.0", noAppRun},
      {"AppRun a link", {{{"L.app", Kind::folder}}, Kind::link, Kind::file, info}, false, "", "2.0.0", noAppRun},
      {"no AppRun, another version", {{{"L.app", Kind::folder}}, Kind::none, Kind::file, infoOf("1.0.0")}, false, "",
       "1.0.0", noAppRun},
      {"the bundle a link", {{{"L.app", Kind::link}}, Kind::program, Kind::file, info}, false, "", "2.0.0",
       "paketteki sürüm 2.0.0"},
      {"the bundle a file", {{{"L.app", Kind::file}}, Kind::none, Kind::none, std::nullopt}, false, "", "", noVersion},
      {"two bundles", {{{"0.app", Kind::folder}, {"L.app", Kind::folder}}, Kind::program, Kind::file, info}, false, "", "",
       noVersion},
      {"a bundle and a link named so", {{{"0.app", Kind::link}, {"L.app", Kind::folder}}, Kind::program, Kind::file, info},
       false, "", "", noVersion},
      {"no bundle", {{{"Lumavesta", Kind::folder}}, Kind::none, Kind::none, std::nullopt}, false, "", "", noVersion},
      {"a bare .app", {{{".app", Kind::folder}}, Kind::program, Kind::file, info}, false, "", "", noVersion},
      {"nothing", {}, false, "", "", noVersion},
  };
  for (const auto& r : rows) {
    auto v = Updater::mayInstall(r.u, "2.0.0");
    EXPECT_EQ(v.ok, r.ok) << r.what;
    EXPECT_EQ(v.app, r.app) << r.what;
    EXPECT_EQ(v.found, r.found) << r.what;
    EXPECT_EQ(v.why, r.why) << r.what;
    // What is installed is what the version rule then finds not newer than V, and V not newer
    // than it: the same version is never offered again, and no older one slips in.
    if (v.ok) {
      EXPECT_EQ(Updater::compare(v.found, "2.0.0"), Updater::Verdict::notNewer) << r.what;
      EXPECT_EQ(Updater::numbers(v.found, 0), Updater::numbers("2.0.0", 0)) << r.what;
    }
  }
}

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// What a real folder reads as: kinds seen without following links.
TEST(MayInstall, ReadsRealFolders) {
  lvtest::TempDir t;
  const fs::path a = t.file("acik");
  write(a / "L.app/AppRun", "#!/bin/sh\n", fs::perms(0755));
  write(a / "L.app/Info.json", R"({"CFBundleShortVersionString": "2.0.0"})");
  write(a / "BENIOKU.txt", "x");
  auto u = Updater::unpacked(a);
  EXPECT_EQ(u.top, (std::vector<std::pair<std::string, Kind>>{{"BENIOKU.txt", Kind::file}, {"L.app", Kind::folder}}));
  EXPECT_EQ(u.appRun, Kind::program);
  EXPECT_TRUE(Updater::mayInstall(u, "2.0.0").ok);

  // Info.json through a link is not read: a package cannot point the check at another file.
  fs::rename(a / "L.app/Info.json", t.file("elsewhere.json"));
  fs::create_symlink(t.file("elsewhere.json"), a / "L.app/Info.json");
  u = Updater::unpacked(a);
  EXPECT_EQ(u.info, Kind::link);
  EXPECT_FALSE(u.infoText);
  EXPECT_FALSE(Updater::mayInstall(u, "2.0.0").ok);

  fs::create_symlink(a / "L.app", a / "0.app");
  u = Updater::unpacked(a);
  EXPECT_FALSE(Updater::mayInstall(u, "2.0.0").ok) << "two entries named *.app";
}

// The running bundle's place, before anything is announced.
TEST(NotReplaceable, RealFolders) {
  lvtest::TempDir t;
  auto bundle = [&](const std::string& at, bool appRun = true, bool info = true) {
    const fs::path b = t.file(at);
    fs::create_directories(b);
    if (appRun) write(b / "AppRun", "#!/bin/sh\n", fs::perms(0755));
    if (info) write(b / "Info.json", "{}");
    return b.string();
  };
  const std::string good = bundle("opt/Lumavesta.app");
  EXPECT_EQ(Updater::notReplaceable(good), std::nullopt);
  EXPECT_EQ(Updater::notReplaceable(good + "/"), std::nullopt);
  struct Row {
    const char* what;
    std::string b;
    std::optional<std::string> why;  // absent: it may be replaced
  } rows[] = {
      // A build tree has the version file but no launcher.
      {"a build tree", bundle("build", false), t.file("build") + " kurulu bir uygulama paketi değil"},
      {"no AppRun", bundle("a/L.app", false), t.file("a/L.app") + " kurulu bir uygulama paketi değil"},
      {"AppRun not a program", [&] {
         const std::string b = bundle("c/L.app");
         fs::permissions(b + "/AppRun", fs::perms(0644));
         return b;
       }(), t.file("c/L.app") + " kurulu bir uygulama paketi değil"},
      {"missing", t.file("none/L.app"), t.file("none/L.app") + " kurulu bir uygulama paketi değil"},
      // It runs as version 0.0.0 and takes any newer one.
      {"no Info.json", bundle("b/L.app", true, false), std::nullopt},
      {"a name without .app", bundle("d/lumavesta"), std::nullopt},
      // A folder that other accounts can write: they could plant what the installer moves or runs.
      {"a sticky shared folder", [&] {
         const std::string b = bundle("shared/L.app");
         fs::permissions(t.file("shared"), fs::perms(01777));
         return b;
       }(), t.file("shared/L.app") + " başka hesapların da yazabildiği bir klasörde"},
      {"a folder its group can write", [&] {
         const std::string b = bundle("group/L.app");
         fs::permissions(t.file("group"), fs::perms(0775));
         return b;
       }(), t.file("group/L.app") + " başka hesapların da yazabildiği bir klasörde"},
      {"a folder only its owner can write", [&] {
         const std::string b = bundle("own/L.app");
         fs::permissions(t.file("own"), fs::perms(0700));
         return b;
       }(), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(Updater::notReplaceable(r.b), r.why) << r.what;

  // A folder of another account (not root): it may write there, whatever the mode says.
  if (geteuid() == 0) {
    const std::string b = bundle("nobody/L.app");
    ASSERT_EQ(::chown(t.file("nobody").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Updater::notReplaceable(b).value_or(""), b + " başka hesapların da yazabildiği bir klasörde");
  }

  fs::create_symlink(good, t.file("link.app"));
  EXPECT_EQ(Updater::notReplaceable(t.file("link.app")).value_or(""), t.file("link.app") + " kurulu bir uygulama paketi değil");

  // Write permission: root writes anyway, so the read-only cases run for other users only (the
  // update check's tests cover a read-only mount as root).
  if (geteuid() == 0) return;
  for (const std::string& ro : {good, t.file("opt")}) {
    fs::permissions(ro, fs::perms(0555));
    EXPECT_EQ(Updater::notReplaceable(good).value_or(""), good + " ya da bulunduğu klasör yazılamıyor") << ro;
    fs::permissions(ro, fs::perms(0755));
  }
}

}  // namespace
