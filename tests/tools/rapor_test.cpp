// lumavesta-tool rapor through the real binary: a terminal's data folder with a saved address (a
// register on loopback that answers), a long log and a rollback gives a zip with each part, and
// none of what must never leave the machine: the web engine's storage, a key, and, for another
// user, anything the user can only point at with a link.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/sandbox.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;

constexpr char secret[] = "COOKIE-SECRET-7f3a";

// A user's folders as the terminal leaves them after a day's work and a rollback.
void fill(const std::string& home, const std::string& address) {
  const std::string data = home + "/.local/share/Lumavesta";
  fs::create_directories(data);
  std::string log;
  for (int i = 1; i <= 6000; ++i) log += "[2026-12-18 10:00:00] satır " + std::to_string(i) + "\n";
  log += "[2026-12-18 10:00:01] çizim: yazılım (donanım GL'i yok); GTK: cairo, WebKit: hızlandırmasız\n";
  log += "[2026-12-18 10:00:02] güncelleme 2.1.0 geri alındı\n";
  sandbox::writeFile(data + "/garson-log.txt", log);
  sandbox::writeFile(data + "/server.txt", address);
  sandbox::writeFile(data + "/reddedilen-surumler.txt", "2.1.0 1766052000\n");
  sandbox::writeFile(data + "/geri-alinan-surum.txt", "2.1.0\n");
  sandbox::writeFile(data + "/terminal-kimligi.txt", "8c7e1f0a\n");
  // The updater's note of its last manifest check: 2026-12-18 10:30:00 UTC.
  sandbox::writeFile(data + "/son-denetim.txt", "1797589800 version 2.1.0\n");
  sandbox::writeFile(data + "/update.key", "-----BEGIN PRIVATE KEY-----\nMIG\n-----END PRIVATE KEY-----\n");
  for (const char* engine : {"/.local/share/lumavesta/localstorage", "/.cache/lumavesta/WebKitCache"}) {
    fs::create_directories(home + engine);
    sandbox::writeFile(home + engine + "/cookies.sqlite", secret);
  }
}

// name -> content of every file in the zip.
std::map<std::string, std::string> unpack(const std::string& zip, const std::string& into) {
  fs::create_directories(into);
  auto o = sandbox::run({"/usr/bin/unzip", "-q", "-o", zip, "-d", into});
  if (o.status != 0) throw std::runtime_error("unzip: " + o.out);
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(into))
    if (e.is_regular_file() || e.is_symlink())
      files[fs::relative(e.path(), into).string()] =
          e.is_symlink() ? "link to " + fs::read_symlink(e.path()).string() : *sandbox::readFile(e.path());
  return files;
}

void expectParts(const std::map<std::string, std::string>& files, const std::string& address) {
  auto at = [&](const std::string& name) -> std::string {
    auto it = files.find("lumavesta-rapor/" + name);
    if (it == files.end()) {
      ADD_FAILURE() << "no " << name;
      return {};
    }
    return it->second;
  };
  const std::string tail = at("user/log-tail.txt");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 5000);
  EXPECT_EQ(tail.find("] satır 1002\n"), std::string::npos);
  EXPECT_EQ(tail.find("] satır 1003\n"), 20u) << "the 5000 lines begin with the 1003rd of 6002";
  EXPECT_NE(tail.find("güncelleme 2.1.0 geri alındı"), std::string::npos);
  EXPECT_NE(at("user/user.txt").find("rendering: [2026-12-18 10:00:01] çizim: yazılım"), std::string::npos);
  EXPECT_NE(at("user/user.txt").find("log lines: 6002"), std::string::npos);
  EXPECT_EQ(at("user/data/server.txt"), address);
  EXPECT_EQ(at("user/check.txt"), address + ": ok (the server answers as a register or tenant)\n");
  EXPECT_EQ(at("user/data/reddedilen-surumler.txt"), "2.1.0 1766052000\n");
  EXPECT_EQ(at("user/data/geri-alinan-surum.txt"), "2.1.0\n");
  EXPECT_EQ(at("user/data/terminal-kimligi.txt"), "8c7e1f0a\n");
  EXPECT_NE(at("user/update.txt").find("data/update.key: left out (a key)"), std::string::npos);
  EXPECT_NE(at("user/update.txt").find("last manifest check: 2026-12-18 10:30:00 UTC, version 2.1.0\n"),
            std::string::npos)
      << at("user/update.txt");
  EXPECT_NE(at("user/update.txt").find("last update line: [2026-12-18 10:00:02] güncelleme 2.1.0"), std::string::npos);
  EXPECT_NE(at("user/library-check.txt").find("AppRun"), std::string::npos);
  EXPECT_NE(at("about.txt").find("platform: linux-"), std::string::npos);
  EXPECT_NE(at("kiosk.txt").find("no kiosk session"), std::string::npos);
  EXPECT_NE(at("system.txt").find("== meminfo\nMemTotal:"), std::string::npos);
  EXPECT_NE(at("system.txt").find("== runtime package"), std::string::npos);
  EXPECT_EQ(files.count("lumavesta-rapor/find.txt"), 0u) << "a search without --find";
  for (auto& [name, content] : files) {
    EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds the engine's storage";
    EXPECT_EQ(content.find("PRIVATE KEY"), std::string::npos) << name << " holds a key";
    EXPECT_EQ(name.find("cookies"), std::string::npos) << name;
  }
}

struct Register {
  lvtest::Server kasa;
  Register() {
    kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    kasa.start();
  }
};

TEST(RaporTool, OwnTerminalsReportHoldsEachPartAndNothingPrivate) {
  Register r;
  sandbox::TempDir dir;
  const std::string home = dir.file("home");
  fill(home, r.kasa.at());
  const std::string zip = dir.file("rapor.zip");
  auto o = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "rapor", zip},
                        {{"HOME", home}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("wrote " + zip), std::string::npos) << o.out;
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the report holds the shop's addresses and log";
  expectParts(unpack(zip, dir.file("out")), r.kasa.at());

  // An existing file is never overwritten or added to.
  auto again = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "rapor", zip},
                            {{"HOME", home}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}});
  EXPECT_EQ(again.status, 2) << again.out;
  EXPECT_NE(again.out.find("already there"), std::string::npos) << again.out;
}

// Root reports for the kiosk user: whatever that user links into the data folder is read as the
// user, so a link to a file only root may read brings nothing of it into the zip.
TEST(RaporTool, AnotherUsersReportIsReadAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  Register r;
  sandbox::TempDir dir;
  const std::string root = dir.file("root");
  const std::string home = root + pw->pw_dir;
  fill(home, r.kasa.at());
  const std::string rootOnly = dir.file("root-only.txt");
  sandbox::writeFile(rootOnly, "ROOT-ONLY-CONTENT\n");
  ::chmod(rootOnly.c_str(), 0600);
  fs::create_symlink(rootOnly, home + "/.local/share/Lumavesta/notlar.txt");
  ::chmod(dir.path().c_str(), 0755);
  for (fs::path p = home; p != fs::path(dir.path()); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  for (auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  ::chown(home.c_str(), pw->pw_uid, pw->pw_gid);

  const std::string zip = dir.file("rapor.zip");
  auto o = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "rapor", "--user", "nobody", "--root", root, zip});
  ASSERT_EQ(o.status, 0) << o.out;
  auto files = unpack(zip, dir.file("out"));
  expectParts(files, r.kasa.at());
  for (auto& [name, content] : files) EXPECT_EQ(content.find("ROOT-ONLY-CONTENT"), std::string::npos) << name;
  EXPECT_NE(files["lumavesta-rapor/user/update.txt"].find("data/notlar.txt: left out"), std::string::npos);
  EXPECT_NE(files["lumavesta-rapor/about.txt"].find("user: nobody"), std::string::npos);
}

}  // namespace
