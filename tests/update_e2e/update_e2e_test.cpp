// The whole update in a running terminal: a release made with lumavesta-tool release is served by
// a local HTTPS update server (a throwaway CA), found by the terminal of an installed v1.0.0
// bundle, downloaded, verified, checked, announced in its notice, installed, and the new version
// starts in its place. Runs inside the test network under Xvfb with a D-Bus session of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/servers.h"
#include "updater/manifest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string read(const fs::path& path) { return lvtest::readAll(path); }

void write(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The installer copies and swaps with the bundle's own lumavesta-tool: the built one, through a
// launcher, so that a release stays small.
void addTool(const fs::path& bundle) {
  write(bundle / "bin/lumavesta-tool", std::string("#!/bin/sh\nexec '") + LV_TOOL + "' \"$@\"\n");
  fs::permissions(bundle / "bin/lumavesta-tool", fs::perms(0755));
}

// Lines of a file; the log's lines without their time stamps.
std::vector<std::string> lines(const fs::path& path, bool stamped = false) {
  std::vector<std::string> out;
  std::istringstream in(read(path));
  for (std::string l; std::getline(in, l);) {
    auto stamp = l.find("] ");
    out.push_back(stamped && stamp != std::string::npos ? l.substr(stamp + 2) : l);
  }
  return out;
}

bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
  for (auto end = Clock::now() + limit; !done();) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A process started with extra environment entries; its output is the test's. Killed at the end.
class Proc {
 public:
  // args: the whole argument vector; empty: the path alone.
  Proc(const std::string& path, const std::vector<std::string>& env, std::vector<std::string> args = {}) {
    std::vector<std::string> all(env);
    for (char** e = environ; *e; ++e) all.push_back(*e);  // the first entry of a name wins
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (args.empty()) args.push_back(path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Proc() {
    if (!wait(0ms)) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status once ended (-1 for a signal); absent while it runs.
  std::optional<int> wait(Clock::duration limit) {
    if (pid_ <= 0 || status_) return pid_ <= 0 ? std::optional<int>(-1) : status_;
    waitFor(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A running process (not a zombie) whose program is exe.
std::optional<pid_t> running(const fs::path& exe) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(e.path() / "exe", ec) != exe || ec) continue;
    const std::string stat = read(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0) return std::stoi(name);
  }
  return std::nullopt;
}

std::string tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{LV_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = lvtest::run(argv);
  if (r.exit != 0) throw std::runtime_error("lumavesta-tool " + args[0] + ": " + r.err);
  return r.out;
}

// One run: a v1.0.0 bundle whose terminal is the test program and whose update key is a fresh
// one, a v1.0.1 release of it signed with signingKey ("" for the bundle's own key), and an
// HTTPS update server that serves the release.
class Update : public ::testing::Test {
 protected:
  fs::path dir, bundle, keys, data, tmp, log, notices;
  lvtest::Pki pki;
  lvtest::Server server{pki.certFile, pki.keyFile};
  std::atomic<int> manifestAsked{0}, packageAsked{0};

  // A terminal left running by a failed run would hold the application's name on the session
  // bus, and the next run's terminal would only hand itself over to it. A failed run's folders
  // stay for a look at the log, the notices and the bundle.
  void TearDown() override {
    if (auto left = running(bundle / "bin/lumavesta")) {
      ::kill(*left, SIGKILL);
      waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 10s);
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // releaseAppRun: the launcher of the release, when it is to be another than the bundle's.
  void make(const std::string& name, bool ownKey, const std::string& releaseAppRun = "") {
    dir = fs::path(LV_WORK) / name;
    fs::remove_all(dir);
    bundle = dir / "opt/Lumavesta.app";
    keys = dir / "keys";
    data = dir / "data";
    tmp = dir / "tmp";
    log = data / "Lumavesta/garson-log.txt";
    notices = dir / "notices";
    for (auto& d : {bundle / "bin", bundle / "Resources", data, tmp}) fs::create_directories(d);

    tool({"keygen", keys});
    fs::copy_file(LV_TERMINAL, bundle / "bin/lumavesta");
    addTool(bundle);
    fs::copy_file(LV_APPRUN, bundle / "AppRun");
    fs::copy_file(keys / "update.pub", bundle / "Resources/update.pub");
    write(bundle / "Info.json", R"({"CFBundleShortVersionString": "1.0.0", "CFBundleIdentifier": "app.lumavesta.Terminal"})");

    const std::string signer = keys / "update.key";
    const std::string base = "https://localhost:" + std::to_string(server.port());
    fs::path released = bundle;
    if (!releaseAppRun.empty()) {
      released = dir / "release/Lumavesta.app";
      fs::create_directories(released.parent_path());
      fs::copy(bundle, released, fs::copy_options::recursive);
      fs::remove(released / "AppRun");
      write(released / "AppRun", releaseAppRun);
      fs::permissions(released / "AppRun", fs::perms(0755));
    }
    tool({"release", "--key", signer, "--version", "1.0.1", "--base-url", base, released, dir / "site"});
    if (!ownKey) {
      // Signed with another publisher's key: release refuses such a key, so the signature is
      // replaced by that key's one afterwards.
      tool({"keygen", dir / "other"});
      const fs::path manifest = dir / "site/orbeno-terminal/latest.json";
      auto m = json::parse(read(manifest));
      auto& entry = m["platforms"].begin().value();  // the one platform of this release
      const std::string url = entry["url"];
      const fs::path zip = dir / "site/orbeno-terminal" / url.substr(url.rfind('/') + 1);
      std::string sig = tool({"sign", "--key", dir / "other/update.key", zip});
      entry["signature"] = sig.substr(0, sig.find('\n'));
      write(manifest, m.dump(2));
    }

    // Marks the running bundle after its release was made: the two hold the same program, so
    // this is what tells the old bundle from the new one at its place.
    write(bundle / marker, "1.0.0");

    server.routes().set_mount_point("/", (dir / "site").string());
    server.routes().set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (res.status != 200) return;
      if (req.path == "/orbeno-terminal/latest.json") ++manifestAsked;
      if (req.path.ends_with(".zip")) ++packageAsked;
    });
    server.start();
  }

  std::vector<std::string> env(int period, int reportWait = 90, int stall = 600, int up = 3, int backoff = 1800) const {
    return {"XDG_DATA_HOME=" + data.string(),
            "LV_TEST_UPDATE_STALL=" + std::to_string(stall),
            "LV_TEST_UPDATE_BACKOFF=" + std::to_string(backoff),
            "LV_TEST_UPDATE_REPORT=" + std::to_string(reportWait),
            "LV_TEST_UPDATE_UP=" + std::to_string(up),
            "TMPDIR=" + tmp.string(),
            "LV_TEST_UPDATE_BASE=https://localhost:" + std::to_string(server.port()),
            "LV_TEST_UPDATE_CA=" + pki.caFile,
            "LV_TEST_UPDATE_FIRST=1",
            "LV_TEST_UPDATE_PERIOD=" + std::to_string(period),
            "LV_TEST_NOTICES=" + notices.string()};
  }

  // The start lines and the updater's lines of the log; the rest of the terminal may log too.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (auto& l : lines(log, true))
      if (l.starts_with("Lumavesta ") || l.starts_with("güncelleme ")) out.push_back(l);
    return out;
  }
  bool logged(const std::string& line) const {
    auto all = logLines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Whether the bundle at its place is the one the test started with.
  bool original() const { return fs::exists(bundle / marker); }
  static constexpr char marker[] = "Resources/test-original-bundle";
  std::string version() const {
    return json::parse(read(bundle / "Info.json"), nullptr, false).value("CFBundleShortVersionString", "?");
  }
  bool workFolders() const {
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("Lumavesta-guncelleme-")) return true;
    return false;
  }
  void expectNotice(const std::string& line) {
    auto n = json::parse(line, nullptr, false);
    EXPECT_EQ(n.value("title", ""), "Lumavesta güncellemesi") << line;
    EXPECT_EQ(n.value("text", ""),
              "Yeni sürüm 1.0.1 hazır. Güncelleme birkaç saniye sürer; uygulama kapanıp kendiliğinden yeniden açılır.")
        << line;
    EXPECT_EQ(n.value("buttons", json()), json::array({"Güncelle"})) << line;
  }
  // Runs the old version with environment e until it has quit for the update by itself (exit
  // status 0) and 1.0.1 has started in its place; then the log holds the lines expected, and the
  // one notice shown is the announcement. Call it through ASSERT_NO_FATAL_FAILURE. oldPid gets
  // the old version's process, notice the notice as recorded.
  void updateByItself(const std::vector<std::string>& e, const std::vector<std::string>& expected,
                      pid_t* oldPid = nullptr, std::string* notice = nullptr) {
    Proc old((bundle / "AppRun").string(), e);
    ASSERT_GT(old.pid(), 0);
    if (oldPid) *oldPid = old.pid();
    // The notice is answered, the package installed, and the terminal steps aside on its own.
    auto status = old.wait(90s);
    ASSERT_TRUE(status) << "v1.0.0 did not quit for the update\n" << read(log);
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(waitFor([&] { return logged("Lumavesta 1.0.1 başlıyor"); }, 60s)) << read(log);
    EXPECT_EQ(logLines(), expected) << read(log);
    auto shown = lines(notices);
    ASSERT_EQ(shown.size(), 1u) << read(notices);
    expectNotice(shown[0]);
    if (notice) *notice = shown[0];
  }
};

TEST_F(Update, AGoodReleaseIsAnnouncedInstalledAndStarted) {
  make("good", true);
  const std::vector<std::string> expected = {"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor",
                                             "Lumavesta 1.0.1 başlıyor"};
  pid_t oldPid = 0;
  std::string notice;
  ASSERT_NO_FATAL_FAILURE(updateByItself(env(600), expected, &oldPid, &notice));
  EXPECT_EQ(json::parse(notice).value("modal", false), true);
  EXPECT_EQ(packageAsked, 1);

  EXPECT_EQ(version(), "1.0.1");
  EXPECT_FALSE(original()) << "the old bundle is still in place";
  // The backup and the work folder go once the new version has reported that it is up.
  EXPECT_TRUE(waitFor([&] { return !workFolders(); }, 60s)) << "the work folder stayed";
  EXPECT_FALSE(fs::exists(bundle.string() + ".eski"));
  EXPECT_FALSE(fs::exists(bundle.string() + ".yeni"));
  EXPECT_FALSE(fs::exists(data / "Lumavesta/reddedilen-surumler.txt"));
  EXPECT_EQ(fs::status(bundle / "AppRun").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The new version is a fresh process from the same place; its own first check finds nothing
  // newer and says nothing.
  std::optional<pid_t> fresh;
  ASSERT_TRUE(waitFor([&] { return (fresh = running(bundle / "bin/lumavesta")).has_value(); }, 10s));
  EXPECT_NE(*fresh, oldPid);
  // The old version asked once; the new one asks 1 s after its start.
  EXPECT_TRUE(waitFor([&] { return manifestAsked >= 2; }, 30s)) << "1.0.1 never checked for updates";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logLines(), expected) << read(log);
  EXPECT_EQ(lines(notices).size(), 1u) << read(notices);

  ::kill(*fresh, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 20s)) << "1.0.1 did not end";
}

// A terminal started outside a login session (no XDG_RUNTIME_DIR: su, ssh, a service) runs in a
// private runtime folder that goes when it ends. The version its update starts is not handed that
// folder, gone by then (the engine could bind no socket, and the update would be rolled back): it
// gets the session's none, makes a folder of its own, comes up and is kept.
TEST_F(Update, AnUpdateOutsideALoginSessionStartsInAFolderOfItsOwn) {
  make("nosession", true);
  // Unset for the terminal (the launcher's shell would take a later entry of the name over an
  // earlier one), and back for the tests after this one.
  struct Unset {
    std::optional<std::string> was;
    Unset() {
      if (const char* v = std::getenv("XDG_RUNTIME_DIR")) was = v;
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~Unset() {
      if (was) ::setenv("XDG_RUNTIME_DIR", was->c_str(), 1);
    }
  } unset;
  ASSERT_NO_FATAL_FAILURE(updateByItself(
      env(600), {"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor", "Lumavesta 1.0.1 başlıyor"}));
  // Kept: the backup and the work folder go once the new version has reported that it is up.
  EXPECT_TRUE(waitFor([&] { return !workFolders(); }, 60s)) << "the work folder stayed\n" << read(log);
  EXPECT_EQ(version(), "1.0.1");
  EXPECT_FALSE(fs::exists(data / "Lumavesta/reddedilen-surumler.txt")) << read(log);
  std::vector<std::string> folders;
  const std::string subject = "oturum klasörü: ", reason = " (XDG_RUNTIME_DIR tanımsız)";
  for (auto& l : lines(log, true))
    if (l.starts_with(subject)) {
      EXPECT_TRUE(l.ends_with(reason)) << l;
      folders.push_back(l.substr(subject.size(), l.size() - subject.size() - reason.size()));
    }
  ASSERT_EQ(folders.size(), 2u) << read(log);
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_FALSE(fs::exists(folders[0])) << "the old version's folder stayed";
  EXPECT_TRUE(fs::is_directory(folders[1])) << "the new version runs without its folder";

  std::optional<pid_t> fresh;
  ASSERT_TRUE(waitFor([&] { return (fresh = running(bundle / "bin/lumavesta")).has_value(); }, 10s));
  ::kill(*fresh, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 20s)) << "1.0.1 did not end";
}

// The notice comes once the package is on disk, verified and checked, so the click has nothing to
// wait for: the terminal quits at once and installs what it has. Here the update server refuses
// the package from the moment the notice has appeared.
TEST_F(Update, AfterTheClickTheTerminalQuitsWithThePackageAlreadyOnDisk) {
  make("click", true);
  // Shared with the server's threads, which outlive this function.
  auto late = std::make_shared<std::atomic<int>>(0);
  server.routes().set_pre_routing_handler([late, shown = notices](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.ends_with(".zip") || !fs::exists(shown)) return httplib::Server::HandlerResponse::Unhandled;
    ++*late;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  ASSERT_NO_FATAL_FAILURE(updateByItself(
      env(600), {"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor", "Lumavesta 1.0.1 başlıyor"}));
  EXPECT_EQ(packageAsked, 1);
  EXPECT_EQ(*late, 0) << "the package was asked for after the notice";
  EXPECT_EQ(version(), "1.0.1");
  EXPECT_TRUE(waitFor([&] { return !workFolders(); }, 60s)) << "the work folder stayed";

  std::optional<pid_t> fresh;
  ASSERT_TRUE(waitFor([&] { return (fresh = running(bundle / "bin/lumavesta")).has_value(); }, 10s));
  ::kill(*fresh, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 20s)) << "1.0.1 did not end";
}

// A terminal closed while its notice stands (the end of the day) was not asked to update: it
// installs nothing and nothing starts it again. What it had prepared is gone by the time it is
// next up: removed as it closed, or else swept at that start.
TEST_F(Update, ATerminalClosedWhileItsNoticeStandsInstallsNothing) {
  make("closed", true);
  auto closing = env(600);
  closing.insert(closing.begin(), "LV_TEST_NOTICE_QUIT=1");
  Proc old((bundle / "AppRun").string(), closing);
  ASSERT_GT(old.pid(), 0);
  auto status = old.wait(90s);
  ASSERT_TRUE(status) << "v1.0.0 did not close\n" << read(log);
  EXPECT_EQ(*status, 0);
  auto shown = lines(notices);
  ASSERT_EQ(shown.size(), 1u) << read(notices);
  expectNotice(shown[0]);
  EXPECT_EQ(packageAsked, 1);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(running(bundle / "bin/lumavesta")) << "something started the terminal again";
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Lumavesta 1.0.0 başlıyor"})) << read(log);
  EXPECT_EQ(version(), "1.0.0");
  EXPECT_FALSE(fs::exists(bundle.string() + ".eski"));

  // Started again after the release was withdrawn: by its first check the folder is gone.
  const fs::path manifest = dir / "site/orbeno-terminal/latest.json";
  auto m = json::parse(read(manifest));
  m["version"] = "1.0.0";
  write(manifest, m.dump(2));
  const int asked = manifestAsked;
  Proc again((bundle / "AppRun").string(), env(600));
  ASSERT_GT(again.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return manifestAsked > asked; }, 60s)) << "no check after the start\n" << read(log);
  EXPECT_FALSE(workFolders()) << "a prepared folder stayed";
  EXPECT_EQ(lines(notices).size(), 1u) << read(notices);
  ::kill(again.pid(), SIGTERM);
  EXPECT_TRUE(again.wait(20s)) << "the terminal did not end";
}

// A release whose signature does not hold is downloaded once, logged once and never announced:
// the notice would say that a version is ready that never will be.
TEST_F(Update, AReleaseWithAWrongSignatureIsNeverAnnouncedNorInstalled) {
  make("wrong-signature", false);
  // Checks 2 s apart: the version that failed is not tried again in this run.
  Proc term((bundle / "AppRun").string(), env(2));
  ASSERT_GT(term.pid(), 0);

  const std::string failed = "güncelleme 1.0.1 indirilemedi ya da imza tutmadı";
  ASSERT_TRUE(waitFor([&] { return logged(failed); }, 90s)) << read(log);
  const int asked = manifestAsked;
  ASSERT_TRUE(waitFor([&] { return manifestAsked >= asked + 2; }, 30s)) << "no further checks";
  EXPECT_FALSE(term.wait(1s)) << "the terminal ended";

  EXPECT_EQ(logLines(), (std::vector<std::string>{"Lumavesta 1.0.0 başlıyor", failed})) << read(log);
  EXPECT_FALSE(fs::exists(notices)) << read(notices);
  EXPECT_EQ(packageAsked, 1);

  EXPECT_EQ(version(), "1.0.0");
  EXPECT_TRUE(original()) << "the bundle was replaced";
  EXPECT_FALSE(fs::exists(bundle.string() + ".eski"));
  EXPECT_FALSE(fs::exists(bundle.string() + ".yeni"));
  EXPECT_FALSE(workFolders()) << "something was written for the installation";

  ::kill(term.pid(), SIGTERM);
  EXPECT_TRUE(term.wait(20s)) << "the terminal did not end";
}

// The first download stalls (the shop's line drops): nothing is announced then; the next check
// after the back-off downloads it whole, announces it once and installs it. The stall limit is
// 2 s here, the checks 3 s apart, the back-off 1 s.
TEST_F(Update, AStalledDownloadIsTriedAgainAtTheNextCheck) {
  make("stall", true);
  // Shared with the server's threads, which outlive this function.
  struct State {
    std::atomic<bool> stalled{false}, stop{false};
  };
  auto state = std::make_shared<State>();
  server.routes().set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.ends_with(".zip") || state->stalled.exchange(true)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content_provider(1 << 20, "application/zip", [state](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("PK", 2);
      for (auto end = Clock::now() + 30s; Clock::now() < end && !state->stop;) std::this_thread::sleep_for(50ms);
      return false;
    });
    return httplib::Server::HandlerResponse::Handled;
  });
  struct Stop {
    std::shared_ptr<State> s;
    ~Stop() { s->stop = true; }
  } release{state};
  ASSERT_NO_FATAL_FAILURE(updateByItself(env(3, 90, 2, 3, 1), {"Lumavesta 1.0.0 başlıyor",
                                                          "güncelleme 1.0.1 indirilemedi ya da imza tutmadı",
                                                          "güncelleme 1.0.1 kuruluyor", "Lumavesta 1.0.1 başlıyor"}));
  EXPECT_TRUE(state->stalled);
  EXPECT_EQ(version(), "1.0.1");
  EXPECT_FALSE(original()) << "the old bundle is still in place";
  EXPECT_TRUE(waitFor([&] { return !workFolders(); }, 60s)) << "a work folder stayed";

  std::optional<pid_t> fresh;
  ASSERT_TRUE(waitFor([&] { return (fresh = running(bundle / "bin/lumavesta")).has_value(); }, 10s));
  ::kill(*fresh, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 20s)) << "1.0.1 did not end";
}

// The bundle's own launcher with lines of its own first: settings for the new version only.
std::string launcherWith(const std::string& lines) {
  const std::string appRun = read(LV_APPRUN);
  const auto first = appRun.find('\n') + 1;
  return appRun.substr(0, first) + lines + appRun.substr(first);
}

// A good release whose start page has a picture that never answers (a logo on a dead host): the
// page is shown and usable, so the new version has started and is kept.
TEST_F(Update, APictureThatNeverComesDoesNotUndoAGoodUpdate) {
  make("slow-picture", true);
  lvtest::Silent silent;
  lvtest::Server page;
  page.routes().Get("/public/pos/login.php", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>kasa</p><img src='http://127.0.0.1:" + std::to_string(silent.port()) + "/logo.png'>",
                    "text/html");
  });
  page.start();
  fs::create_directories(data / "Lumavesta");
  write(data / "Lumavesta/server.txt", page.at());
  Proc old((bundle / "AppRun").string(), env(600));
  ASSERT_TRUE(old.wait(90s)) << "v1.0.0 did not quit for the update\n" << read(log);
  ASSERT_TRUE(waitFor([&] { return logged("Lumavesta 1.0.1 başlıyor"); }, 60s)) << read(log);
  EXPECT_TRUE(waitFor([&] { return !workFolders(); }, 90s)) << "the script never saw a report";
  EXPECT_EQ(version(), "1.0.1");
  EXPECT_FALSE(original()) << "the old bundle is still in place";
  EXPECT_FALSE(fs::exists(data / "Lumavesta/reddedilen-surumler.txt"));
  EXPECT_FALSE(fs::exists(bundle.string() + ".eski"));
  EXPECT_FALSE(fs::exists(bundle.string() + ".yeni"));
}

// A person who quits the new version after its window was shown has seen it start: it is kept,
// although it never stayed up long enough to report by itself.
TEST_F(Update, ANewVersionQuitByThePersonIsKept) {
  make("quit", true, launcherWith("export LV_TEST_QUIT_AFTER=8\n"));
  Proc old((bundle / "AppRun").string(), env(600, 90, 600, 60));
  ASSERT_TRUE(old.wait(90s)) << "v1.0.0 did not quit for the update\n" << read(log);
  ASSERT_TRUE(waitFor([&] { return logged("Lumavesta 1.0.1 başlıyor"); }, 60s)) << read(log);
  EXPECT_TRUE(waitFor([&] { return !workFolders(); }, 90s)) << "the script did not end";
  EXPECT_EQ(version(), "1.0.1");
  EXPECT_FALSE(original()) << "the old bundle is still in place";
  EXPECT_FALSE(fs::exists(data / "Lumavesta/reddedilen-surumler.txt"));
  // The report is written as the application shuts down, so the script may end while the
  // process is still on its way out (slow under a sanitizer): wait for it, then see that
  // nothing started it again.
  EXPECT_TRUE(waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 30s)) << "1.0.1 did not end";
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(running(bundle / "bin/lumavesta")) << "nothing starts a version that was quit";
  const std::vector<std::string> expected = {"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor",
                                             "Lumavesta 1.0.1 başlıyor"};
  EXPECT_EQ(logLines(), expected) << read(log);
}

// A new version that falls over soon after its first page, before it has stayed up, is rolled
// back.
TEST_F(Update, ANewVersionThatCrashesSoonAfterItsFirstPageIsRolledBack) {
  make("crash-soon", true, launcherWith("export LV_TEST_CRASH_AFTER=8\n"));
  Proc old((bundle / "AppRun").string(), env(600, 90, 600, 20));
  ASSERT_TRUE(old.wait(90s)) << "v1.0.0 did not quit for the update\n" << read(log);
  const std::vector<std::string> expected = {"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor",
                                             "Lumavesta 1.0.1 başlıyor", "Lumavesta 1.0.0 başlıyor",
                                             "güncelleme 1.0.1 başlamadı, önceki sürüme geri dönüldü"};
  EXPECT_TRUE(waitFor([&] { return logLines().size() >= expected.size(); }, 120s)) << read(log);
  EXPECT_EQ(logLines(), expected) << read(log);
  EXPECT_EQ(version(), "1.0.0");
  EXPECT_TRUE(original()) << "the old bundle is not back";
  EXPECT_EQ(read(data / "Lumavesta/reddedilen-surumler.txt").rfind("1.0.1 ", 0), 0u);
}

// A release that does not come up is rolled back: the installer ends it, puts the old bundle
// back and starts it; the old version says so once in its log and never offers that version
// again, though its checks go on.
class Rollback : public Update {
 protected:
  void run(const std::string& name, const std::string& appRun) {
    make(name, true, appRun);
    Proc old((bundle / "AppRun").string(), env(3, 8));
    ASSERT_GT(old.pid(), 0);
    auto status = old.wait(90s);
    ASSERT_TRUE(status) << "v1.0.0 did not quit for the update\n" << read(log);

    const std::vector<std::string> expected = {"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor",
                                               "Lumavesta 1.0.0 başlıyor",
                                               "güncelleme 1.0.1 başlamadı, önceki sürüme geri dönüldü"};
    ASSERT_TRUE(waitFor([&] { return logLines().size() >= expected.size(); }, 90s)) << read(log);
    // The old version checks again (every 3 s here) and stays quiet about 1.0.1.
    const int asked = manifestAsked;
    EXPECT_TRUE(waitFor([&] { return manifestAsked >= asked + 2; }, 30s)) << "the old version does not check";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(logLines(), expected) << read(log);
    EXPECT_EQ(lines(notices).size(), 1u) << read(notices);
    EXPECT_EQ(packageAsked, 1);

    EXPECT_EQ(version(), "1.0.0");
    EXPECT_TRUE(original()) << "the old bundle is not back";
    EXPECT_EQ(read(bundle / "AppRun"), read(LV_APPRUN));
    EXPECT_FALSE(fs::exists(bundle.string() + ".eski"));
    EXPECT_FALSE(fs::exists(bundle.string() + ".yeni"));
    EXPECT_FALSE(workFolders());
    EXPECT_EQ(read(data / "Lumavesta/reddedilen-surumler.txt").rfind("1.0.1 ", 0), 0u);
    auto again = running(bundle / "bin/lumavesta");
    ASSERT_TRUE(again) << "the old version is not running";
    ::kill(*again, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !running(bundle / "bin/lumavesta"); }, 20s));
  }
};

TEST_F(Rollback, AReleaseWhoseAppRunExitsAtOnce) { run("exits-at-once", "#!/bin/sh\nexit 1\n"); }

TEST_F(Rollback, AReleaseThatNeverReports) {
  const std::string pidFile = (fs::path(LV_WORK) / "never-reports.pid").string();
  fs::remove(pidFile);
  run("never-reports", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 600\n");
  const std::string pid = read(pidFile).substr(0, read(pidFile).find('\n'));
  ASSERT_FALSE(pid.empty()) << "the release never started";
  const std::string stat = read("/proc/" + pid + "/stat");
  EXPECT_TRUE(stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") << "the silent release still runs";
}


// The update folder as publishers host it: Debian's nginx, started as a plain process on a host of
// the test network with a certificate of a throwaway CA, serves what release wrote, and its access
// log is all that rollout-status reads. Each shop reaches it from an address of its own, as shops
// do: rollout-status counts each address once.
class Nginx : public ::testing::Test {
 protected:
  static constexpr int port = 8443;
  // The shop whose address nginx sends packages at slowRate bytes a second.
  static constexpr int slowShop = 50;
  static constexpr int slowRate = 128 * 1024;
  fs::path dir, site, keys, accessLog;
  std::string ip, ns, base;
  std::unique_ptr<Proc> nginx;

  void SetUp() override {
    const char* host = std::getenv("LV_IP_A");
    const char* hostNs = std::getenv("LV_NS_A");
    ASSERT_TRUE(host && *host && hostNs && *hostNs)
        << "runs inside scripts/netns, which gives the test network's hosts";
    ip = host;
    ns = hostNs;
    base = "https://" + ip + ":" + std::to_string(port);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = fs::path(LV_WORK) / ("nginx-" + name);
    fs::remove_all(dir);
    site = dir / "site";
    keys = dir / "keys";
    accessLog = dir / "nginx/access.log";
    for (auto& d : {site, dir / "nginx/tmp", dir / "pki"}) fs::create_directories(d);
    tool({"keygen", keys});

    // The throwaway CA and a certificate for the address nginx listens on.
    write(dir / "pki/server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:" + ip + "\n");
    auto pki = lvtest::run({"sh", "-c",
                            "cd '" + (dir / "pki").string() + "' && "
                            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-keyout ca.key -out ca.pem -subj '/CN=Lumavesta nginx test CA' "
                            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
                            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
                            "-out server.csr -subj '/CN=" + ip + "' && "
                            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                            "-extfile server.ext -out server.pem"});
    ASSERT_EQ(pki.exit, 0) << pki.err;

    const std::string n = (dir / "nginx").string();
    write(dir / "nginx/nginx.conf",
          "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + n + "/nginx.pid;\nerror_log " + n +
              "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
              "  types { application/json json; application/zip zip; }\n"
              "  access_log " + accessLog.string() + " combined;\n"
              // One address of the shops' subnet is sent its answers slowly: a download from it
              // is still going on while the test releases again.
              "  map $remote_addr $rate { default 0; 10.77.1." + std::to_string(200 + slowShop) + " " +
              std::to_string(slowRate) + "; }\n  limit_rate $rate;\n"
              "  client_body_temp_path " + n + "/tmp/body;\n  proxy_temp_path " + n + "/tmp/proxy;\n"
              "  fastcgi_temp_path " + n + "/tmp/fastcgi;\n  uwsgi_temp_path " + n + "/tmp/uwsgi;\n"
              "  scgi_temp_path " + n + "/tmp/scgi;\n"
              "  server {\n    listen " + ip + ":" + std::to_string(port) + " ssl;\n"
              "    ssl_certificate " + (dir / "pki/server.pem").string() + ";\n"
              "    ssl_certificate_key " + (dir / "pki/server.key").string() + ";\n"
              "    root " + site.string() + ";\n"
              "    location = /orbeno-terminal/latest.json { add_header Cache-Control \"public, max-age=60\"; }\n"
              "    location ~ ^/orbeno-terminal/[^/]+\\.zip$ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }\n"
              "    location /orbeno-terminal/rapor/ { return 404; }\n"
              "  }\n}\n");
    auto syntax = lvtest::run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nginx", "-t", "-q", "-p", n, "-e",
                               n + "/error.log", "-c", n + "/nginx.conf"});
    ASSERT_EQ(syntax.exit, 0) << "Debian's nginx (in ./dev's list) and this configuration: " << syntax.err;
    nginx = std::make_unique<Proc>(
        "/usr/sbin/ip", std::vector<std::string>{},
        std::vector<std::string>{"ip", "netns", "exec", ns, "/usr/sbin/nginx", "-p", n, "-e", n + "/error.log", "-c",
                                 n + "/nginx.conf"});
    ASSERT_GT(nginx->pid(), 0);
    ASSERT_TRUE(waitFor(
        [&] { return lvtest::run({"curl", "-s", "-o", "/dev/null", "--cacert", (dir / "pki/ca.pem").string(),
                                  base + "/"}).exit == 0; },
        20s))
        << read(dir / "nginx/error.log");
  }

  void TearDown() override {
    for (auto& b : bundles)
      if (auto left = running(b / "bin/lumavesta")) {
        ::kill(*left, SIGKILL);
        waitFor([&] { return !running(b / "bin/lumavesta"); }, 10s);
      }
    nginx.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // What the shops started from now on send to nginx comes from the address 10.77.1.(200 + n)
  // of the terminals' subnet.
  void from(int n) {
    const std::string address = "10.77.1." + std::to_string(200 + n);
    auto added = lvtest::run({"/usr/sbin/ip", "address", "replace", address + "/32", "dev", "t1"});
    ASSERT_EQ(added.exit, 0) << added.err;
    auto routed = lvtest::run({"/usr/sbin/ip", "route", "replace", ip + "/32", "dev", "t1", "src", address});
    ASSERT_EQ(routed.exit, 0) << routed.err;
  }

  // A release of the bundle of the first terminal, with this AppRun when given.
  void release(const std::string& v, const std::string& appRun, const std::vector<std::string>& extra) {
    fs::path released = dir / ("release-" + v + "/Lumavesta.app");
    fs::create_directories(released.parent_path());
    fs::copy(bundles.at(0), released, fs::copy_options::recursive);
    if (!appRun.empty()) {
      fs::remove(released / "AppRun");
      write(released / "AppRun", appRun);
      fs::permissions(released / "AppRun", fs::perms(0755));
    }
    std::vector<std::string> args = {"release", "--key", keys / "update.key", "--version", v, "--base-url", base};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(released);
    args.push_back(site);
    tool(args);
  }

  // One shop's installed v1.0.0 bundle with a data folder of its own.
  struct Shop {
    fs::path bundle, data, tmp, log, notices;
  };
  std::vector<fs::path> bundles;
  Shop shop(const std::string& name) {
    Shop s{dir / name / "opt/Lumavesta.app", dir / name / "data", dir / name / "tmp",
           dir / name / "data/Lumavesta/garson-log.txt", dir / name / "notices"};
    for (auto& d : {s.bundle / "bin", s.bundle / "Resources", s.data, s.tmp}) fs::create_directories(d);
    fs::copy_file(LV_TERMINAL, s.bundle / "bin/lumavesta");
    addTool(s.bundle);
    fs::copy_file(LV_APPRUN, s.bundle / "AppRun");
    fs::copy_file(keys / "update.pub", s.bundle / "Resources/update.pub");
    write(s.bundle / "Info.json", R"({"CFBundleShortVersionString": "1.0.0", "CFBundleIdentifier": "app.lumavesta.Terminal"})");
    bundles.push_back(s.bundle);
    return s;
  }
  // reportWait: how long the installer waits for a new version's report; a good one reports 3 s
  // after its first page.
  std::vector<std::string> env(const Shop& s, int reportWait) const {
    return {"XDG_DATA_HOME=" + s.data.string(),  "LV_TEST_UPDATE_REPORT=" + std::to_string(reportWait),
            "LV_TEST_UPDATE_UP=3",
            "TMPDIR=" + s.tmp.string(),          "LV_TEST_UPDATE_BASE=" + base,
            "LV_TEST_UPDATE_CA=" + (dir / "pki/ca.pem").string(), "LV_TEST_UPDATE_FIRST=1",
            "LV_TEST_UPDATE_PERIOD=3",           "LV_TEST_NOTICES=" + s.notices.string()};
  }
  static std::vector<std::string> updaterLines(const Shop& s) {
    std::vector<std::string> out;
    for (auto& l : lines(s.log, true))
      if (l.starts_with("Lumavesta ") || l.starts_with("güncelleme ")) out.push_back(l);
    return out;
  }
  // Access log lines whose request holds this text.
  int requests(const std::string& part, const std::string& status) const {
    int n = 0;
    for (auto& l : lines(accessLog))
      if (l.find(part) != std::string::npos && l.find("\" " + status + " ") != std::string::npos) ++n;
    return n;
  }
  void stop(const Shop& s) {
    if (auto left = running(s.bundle / "bin/lumavesta")) {
      ::kill(*left, SIGTERM);
      EXPECT_TRUE(waitFor([&] { return !running(s.bundle / "bin/lumavesta"); }, 20s));
    }
  }
  std::string package(const std::string& v) const {
    return std::string("/orbeno-terminal/Lumavesta-") + v + "-" + Updater::platformKey + ".zip";
  }
  // The bytes of the package that a shop's updater has downloaded so far; 0 before it begins.
  static std::uintmax_t downloading(const Shop& s) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(s.tmp, ec))
      if (e.path().filename().string().starts_with("Lumavesta-guncelleme-")) {
        const auto n = fs::file_size(e.path() / "paket.zip", ec);
        if (!ec) return n;
      }
    return 0;
  }
  // The versions whose packages are in the served folder.
  std::vector<std::string> served() const {
    std::vector<std::string> out;
    const std::string head = "Lumavesta-", tail = std::string("-") + Updater::platformKey + ".zip";
    for (auto& e : fs::directory_iterator(site / "orbeno-terminal")) {
      const std::string n = e.path().filename();
      if (n.starts_with(head) && n.ends_with(tail)) out.push_back(n.substr(head.size(), n.size() - head.size() - tail.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Nginx, AGoodReleaseInstallsFromNginx) {
  Shop s = shop("shop");
  release("1.0.1", "", {"--rollout", "100"});
  Proc old((s.bundle / "AppRun").string(), env(s, 90));
  ASSERT_GT(old.pid(), 0);
  ASSERT_TRUE(old.wait(90s)) << "v1.0.0 did not quit for the update\n" << read(s.log);
  ASSERT_TRUE(waitFor([&] { return updaterLines(s).size() >= 3; }, 60s)) << read(s.log);
  EXPECT_EQ(updaterLines(s), (std::vector<std::string>{"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor",
                                                       "Lumavesta 1.0.1 başlıyor"}))
      << read(s.log);
  EXPECT_EQ(json::parse(read(s.bundle / "Info.json")).value("CFBundleShortVersionString", ""), "1.0.1");
  EXPECT_EQ(requests(package("1.0.1"), "200"), 1) << read(accessLog);
  EXPECT_GE(requests("/orbeno-terminal/latest.json?t=", "200"), 1) << read(accessLog);
  EXPECT_EQ(requests("/rapor/", "404"), 0) << read(accessLog);
  // Stopped only once it has reported that it is up: the installer has cleared its work folder.
  EXPECT_TRUE(waitFor(
      [&] {
        for (auto& e : fs::directory_iterator(s.tmp))
          if (e.path().filename().string().starts_with("Lumavesta-guncelleme-")) return false;
        return true;
      },
      60s));
  EXPECT_FALSE(fs::exists(s.bundle.string() + ".eski"));
  EXPECT_FALSE(fs::exists(s.bundle.string() + ".yeni"));
  stop(s);
}

// Release after release into the folder nginx serves, while a terminal reads it: a shop on 2.1.0
// takes 2.2.0, whose download (sent slowly to its address) is still going on when 2.3.0's
// release has replaced the manifest and removed nothing that download needs; the download ends
// whole, 2.2.0 starts and takes 2.3.0.
TEST_F(Nginx, ReleaseAfterReleaseIntoTheServedFolder) {
  Shop s = shop("shop");
  write(s.bundle / "Info.json", R"({"CFBundleShortVersionString": "2.1.0", "CFBundleIdentifier": "app.lumavesta.Terminal"})");
  release("2.1.0", "", {});
  from(slowShop);
  Proc old((s.bundle / "AppRun").string(), env(s, 90));
  ASSERT_GT(old.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return requests("/orbeno-terminal/latest.json?t=", "200") >= 1; }, 60s))
      << read(s.log) << read(accessLog);

  release("2.2.0", "", {});
  EXPECT_EQ(served(), (std::vector<std::string>{"2.1.0", "2.2.0"}));
  ASSERT_TRUE(waitFor([&] { return downloading(s) > 0; }, 60s)) << read(s.log) << read(accessLog);
  const auto size = fs::file_size(site.string() + package("2.2.0"));
  // The rest of the terminal's connections come from a shop's address that nginx serves at full speed.
  from(1);
  release("2.3.0", "", {});
  // nginx logs a request once it is answered: none for 2.2.0's package yet, so that download was
  // going on all through the release.
  EXPECT_EQ(requests(package("2.2.0"), "200"), 0)
      << "the download ended before the release did; " << slowRate << " bytes a second for " << size << " bytes";
  EXPECT_LT(downloading(s), size);
  EXPECT_EQ(served(), (std::vector<std::string>{"2.2.0", "2.3.0"}));
  EXPECT_EQ(json::parse(read(site / "orbeno-terminal/latest.json"))["version"], "2.3.0");

  ASSERT_TRUE(old.wait(180s)) << "2.1.0 did not quit for the update\n" << read(s.log);
  ASSERT_TRUE(waitFor([&] { return updaterLines(s).size() >= 5; }, 120s)) << read(s.log);
  EXPECT_EQ(updaterLines(s), (std::vector<std::string>{"Lumavesta 2.1.0 başlıyor", "güncelleme 2.2.0 kuruluyor",
                                                       "Lumavesta 2.2.0 başlıyor", "güncelleme 2.3.0 kuruluyor",
                                                       "Lumavesta 2.3.0 başlıyor"}))
      << read(s.log);
  EXPECT_EQ(json::parse(read(s.bundle / "Info.json")).value("CFBundleShortVersionString", ""), "2.3.0");
  // Each package downloaded once, whole; no rollback was reported.
  std::string whole = "\" 200 " + std::to_string(size) + " ";
  int wholeOld = 0;
  for (auto& l : lines(accessLog))
    if (l.find(package("2.2.0")) != std::string::npos && l.find(whole) != std::string::npos) ++wholeOld;
  EXPECT_EQ(wholeOld, 1) << read(accessLog);
  EXPECT_EQ(requests(package("2.3.0"), "200"), 1) << read(accessLog);
  EXPECT_EQ(requests("/rapor/", "404"), 0) << read(accessLog);
  EXPECT_FALSE(fs::exists(s.data / "Lumavesta/reddedilen-surumler.txt"));
  EXPECT_TRUE(waitFor(
      [&] {
        for (auto& e : fs::directory_iterator(s.tmp))
          if (e.path().filename().string().starts_with("Lumavesta-guncelleme-")) return false;
        return true;
      },
      60s));
  stop(s);
}

// Three shops roll back a release that does not start; each report is one 404 in nginx's access
// log, rollout-status halts the release from that log, and a fourth shop no longer takes it.
TEST_F(Nginx, RollbacksInTheAccessLogHaltTheRelease) {
  std::vector<Shop> shops;
  for (auto name : {"shop1", "shop2", "shop3", "shop4"}) shops.push_back(shop(name));
  release("1.0.1", "#!/bin/sh\nexit 1\n", {"--rollout", "100"});
  const std::string rolledBack = "güncelleme 1.0.1 başlamadı, önceki sürüme geri dönüldü";
  const std::string report = std::string("GET /orbeno-terminal/rapor/geri-alindi?v=1.0.1&p=") + Updater::platformKey;

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(shops[i].bundle);
    from(i + 1);
    Proc old((shops[i].bundle / "AppRun").string(), env(shops[i], 8));
    ASSERT_GT(old.pid(), 0);
    ASSERT_TRUE(old.wait(90s)) << "v1.0.0 did not quit for the update\n" << read(shops[i].log);
    ASSERT_TRUE(waitFor([&] { return requests(report + " ", "404") >= i + 1; }, 90s))
        << read(shops[i].log) << read(accessLog);
    ASSERT_TRUE(waitFor([&] { return updaterLines(shops[i]).size() >= 4; }, 30s)) << read(shops[i].log);
    EXPECT_EQ(updaterLines(shops[i]),
              (std::vector<std::string>{"Lumavesta 1.0.0 başlıyor", "güncelleme 1.0.1 kuruluyor",
                                        "Lumavesta 1.0.0 başlıyor", rolledBack}))
        << read(shops[i].log);
    stop(shops[i]);
  }
  EXPECT_EQ(requests(package("1.0.1"), "200"), 3) << read(accessLog);
  EXPECT_EQ(requests("/rapor/", "404"), 3) << read(accessLog);

  auto status = lvtest::run({LV_TOOL, "rollout-status", "--dir", site.string(), "--halt-above", "2", accessLog.string()});
  ASSERT_EQ(status.exit, 0) << status.err;
  char row[128];
  std::snprintf(row, sizeof row, "%-14s %10d %10d %10.1f  100 %%", "1.0.1", 3, 3, 100.0);
  EXPECT_NE(status.out.find(row), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("halted 1.0.1: 3 rollbacks of 3 downloads, above 2 %"), std::string::npos) << status.out;
  const json halted = json::parse(read(site / "orbeno-terminal/latest.json"))["rollout"];
  EXPECT_EQ(halted["share"], 0) << halted.dump();
  EXPECT_TRUE(halted["changed"].is_number_integer()) << halted.dump();

  // The fourth shop checks, says once that its turn has not come, and downloads nothing.
  Shop& late = shops[3];
  const int checks = requests("/orbeno-terminal/latest.json?t=", "200");
  Proc term((late.bundle / "AppRun").string(), env(late, 8));
  ASSERT_GT(term.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return requests("/orbeno-terminal/latest.json?t=", "200") >= checks + 2; }, 60s))
      << read(accessLog);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(term.wait(0s)) << "the terminal ended";
  EXPECT_EQ(updaterLines(late), (std::vector<std::string>{"Lumavesta 1.0.0 başlıyor",
                                                          "güncelleme 1.0.1: aşamalı dağıtımda sıra henüz gelmedi"}))
      << read(late.log);
  EXPECT_EQ(requests(package("1.0.1"), "200"), 3) << read(accessLog);
  EXPECT_FALSE(fs::exists(late.notices));
  ::kill(term.pid(), SIGTERM);
  EXPECT_TRUE(term.wait(20s));
}

}  // namespace
