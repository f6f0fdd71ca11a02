// The whole update check against a real HTTPS update server on loopback, with a key pair made
// by the openssl command, the real signature check and the real installation stage. The check
// runs on a worker thread while the test thread runs the GLib default main context, where the
// update notice and the quit request arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/gptr.h"
#include "core/http.h"
#include "core/sanitizers.h"
#include "tests/support/servers.h"
#include "updater/cause.h"
#include "updater/entry.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/rollback.h"
#include "updater/rollout.h"
#include "updater/update.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every run of this program logs into a data folder of its own and makes its work folders in a
// temporary folder of its own; both are set before GLib is first asked for them, and removed at
// exit. (The installer script that a test starts finds them gone and does nothing.)
struct Sandbox {
  std::string root;
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/lv-update-XXXXXX";
    if (!::mkdtemp(root.data())) std::abort();
    fs::create_directory(root + "/data");
    fs::create_directory(root + "/tmp");
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
} sandbox;

using lvtest::readAll;

// Ends a death test's child whose updater thread runs on: prints what went wrong (or ok when
// nothing did) for the parent to match, removes the sandbox and ends the process, thread and all,
// at once.
[[noreturn]] void endChild(const std::string& why, const char* ok) {
  std::fprintf(stderr, "%s", why.empty() ? ok : why.c_str());
  std::fflush(stderr);
  std::error_code ec;
  fs::remove_all(sandbox.root, ec);
  std::_Exit(0);
}

// The log lines written since construction, without their time stamps.
class LogTail {
 public:
  LogTail() : from_(readAll(T::logPath()).size()) {}
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readAll(T::logPath()).substr(from_));
    for (std::string line; std::getline(in, line);) {
      auto stamp = line.find("] ");
      out.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return out;
  }

 private:
  size_t from_;
};

using Lines = std::vector<std::string>;

std::string offline() { return "güncelleme denetimi yapılamadı (çevrimdışı olabilir)"; }
std::string noEntry(const std::string& v) { return "güncelleme " + v + ": Linux kaydı yok, atlandı"; }
std::string failed(const std::string& v) { return "güncelleme " + v + " indirilemedi ya da imza tutmadı"; }
std::string misspelt() { return "güncelleme bildirimi yok sayıldı: sürüm numarası düzgün yazılmamış"; }

// Work folders of the installation stage in the temporary folder.
std::vector<std::string> workFolders() {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(g_get_tmp_dir()))
    if (e.path().filename().string().starts_with("Lumavesta-guncelleme-")) out.push_back(e.path());
  return out;
}

// Sends this process's error output to /dev/null while it lives. A child started meanwhile keeps
// /dev/null after the process has ended.
class QuietErrors {
 public:
  QuietErrors() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietErrors() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  int saved_;
};

// Runs the main context until done() or the limit.
template <typename F>
bool pumpUntil(F done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs fn on the main context after ms milliseconds.
void later(guint ms, std::function<void()> fn) {
  g_timeout_add_once(
      ms, [](gpointer p) {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
      },
      new std::function<void()>(std::move(fn)));
}

// An update server: fixed answers by path, and a record of what was asked.
class Site {
 public:
  struct Answer {
    Answer(int s = 200, std::string b = {}, std::string l = {})
        : status(s), body(std::move(b)), location(std::move(l)) {}
    int status;
    std::string body;
    std::string location;  // a redirect to this path when set
  };

  explicit Site(const lvtest::Pki& pki) : server_(pki.certFile, pki.keyFile) {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      asked_.push_back(req.path);
      targets_.push_back(req.target);
      if (req.path == manifestPath) stamps_.push_back(req.get_param_value("t"));
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      if (!it->second.body.empty()) res.set_content(it->second.body, "application/octet-stream");
    });
    server_.start();
  }

  static constexpr char manifestPath[] = "/orbeno-terminal/latest.json";

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    asked_.clear();
    targets_.clear();
    stamps_.clear();
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(asked_.begin(), asked_.end(), path));
  }
  // The whole targets asked for, queries included.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> stamps() {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  std::string base(const std::string& host = "localhost") const { return "https://" + server_.at(host); }

 private:
  lvtest::Server server_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_, targets_, stamps_;
};

// What one check did, as the main context and the log saw it.
struct Seen {
  Lines notices;  // V of each notice
  int closes = 0;  // notices closed while the check ran
  Lines log;
  int quits = 0;
  bool noticeOffMain = false;  // a notice ran on some other thread than the test's
  // When the last notice appeared: how often the package had been asked for, what the log
  // said, and whether a work folder held the package extracted and checked.
  int fetchedAtNotice = -1;
  Lines logAtNotice;
  bool preparedAtNotice = false;
  bool quitBeforeClose = false;  // quit was asked while the notice was open
  int fetchedAfterNotice = 0;    // the package asked for once the notice had appeared
  bool installing = false;       // what the check answered: an installer started
};

class UpdateCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new lvtest::Pki;
    keys = new lvtest::TempDir;
    site = new Site(*pki);
    for (auto& cmd : {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem",
                      "openssl pkey -in key.pem -pubout -out update.pub",
                      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem"}) {
      auto r = lvtest::run({"sh", "-c", "cd '" + keys->path() + "' && " + cmd});
      ASSERT_EQ(r.exit, 0) << cmd << ": " << r.err;
    }
    // An installed bundle that an update could replace; a check that gets that far fails at the
    // package instead.
    installed = keys->file("opt/Lumavesta.app");
    fs::create_directories(installed);
    std::ofstream(installed + "/Info.json") << R"({"CFBundleShortVersionString": "1.0.0"})";
    std::ofstream(installed + "/AppRun") << "#!/bin/sh\n";
    fs::permissions(installed + "/AppRun", fs::perms(0755));
  }
  static void TearDownTestSuite() {
    delete site;
    delete keys;
    delete pki;
  }
  void SetUp() override {
    site->reset();
    ASSERT_EQ(Updater::compare(T::version(), newer), Updater::Verdict::newer) << "running " << T::version();
    // What one test's checks keep in the data folder is not the next one's.
    for (const char* f : {Updater::backoffFile, Updater::signedEntryFile}) fs::remove(T::dir() + "/" + f);
  }

  // The base64 text of the DER signature of data under the key in keyName.
  static std::string sign(const std::string& data, const std::string& keyName = "key.pem") {
    std::ofstream(keys->file("data.bin"), std::ios::binary) << data;
    auto r = lvtest::run({"sh", "-c",
                          "cd '" + keys->path() + "' && openssl dgst -sha256 -sign " + keyName +
                              " -out sig.der data.bin && openssl base64 -A -in sig.der"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
  }

  // A bundle folder b with a launcher; its Info.json names version, none when version is empty.
  static void makeBundle(const std::string& b, const std::string& version, const std::string& tag) {
    fs::create_directories(b);
    std::ofstream(b + "/surum.txt") << tag;
    if (!version.empty()) std::ofstream(b + "/Info.json") << R"({"CFBundleShortVersionString": ")" + version + R"("})";
    std::ofstream(b + "/AppRun") << "#!/bin/sh\n";
    fs::permissions(b + "/AppRun", fs::perms(0755));
  }
  // The bytes of a package holding one bundle Lumavesta.app of this version, made in folder dir.
  static std::string packageOf(const std::string& dir, const std::string& version, std::size_t padding = 0) {
    makeBundle(dir + "/yeni/Lumavesta.app", version, "yeni");
    if (padding) {
      std::string bytes(padding, '\0');  // that zip cannot shrink
      std::mt19937 random(7);
      for (auto& c : bytes) c = static_cast<char>(random());
      std::ofstream(dir + "/yeni/Lumavesta.app/dolgu.bin", std::ios::binary) << bytes;
    }
    auto z = lvtest::run({"sh", "-c", "cd '" + dir + "/yeni' && zip -qr ../paket.zip Lumavesta.app"});
    EXPECT_EQ(z.exit, 0) << z.err;
    return readAll(dir + "/paket.zip");
  }

  static std::string manifest(const std::string& v, const std::string& url, const std::string& sig,
                              const std::string& key = Updater::platformKey) {
    return R"({"version":")" + v + R"(","platforms":{")" + key + R"(":{"url":")" + url + R"(","signature":")" +
           sig + R"("}}})";
  }

  // The same with the entry signed as well, for size (default: the package's) and the package's
  // hash, under the key in keyName.
  static std::string signedManifest(const std::string& v, const std::string& url, const std::string& package,
                                    std::optional<std::uint64_t> size = {}, const std::string& keyName = "key.pem") {
    auto j = nlohmann::json::parse(manifest(v, url, sign(package)));
    const std::uint64_t n = size.value_or(package.size());
    const Updater::Digest d = Updater::sha256(package);
    auto& e = j["platforms"][Updater::platformKey];
    e["size"] = n;
    e["sha256"] = Updater::hexOf(d);
    e["entrySignature"] = sign(Updater::entryText(Updater::platformKey, v, n, d), keyName);
    return j.dump();
  }

  // A running bundle of 1.0.0 in work, and the update site offering `newer` in a signed package
  // that holds its successor.
  struct Offer {
    std::string bundle, package;
  };
  static Offer offerNewer(const lvtest::TempDir& work) {
    Offer o{work.file("Lumavesta.app"), packageOf(work.path(), newer)};
    makeBundle(o.bundle, "1.0.0", "eski");
    site->answer(Site::manifestPath, {200, manifest(newer, site->base() + "/paket.zip", sign(o.package))});
    site->answer("/paket.zip", {200, o.package});
    return o;
  }

  Updater::Options options() const {
    Updater::Options o;
    o.base = site->base();
    o.caFile = pki->caFile;
    o.keyFile = keys->file("update.pub");
    o.bundle = installed;  // a test that lets the installation start sets its own
    o.backoff = std::chrono::seconds(0);  // the back-off's own tests set it
    return o;
  }

  // One whole check on a worker thread. The default notice is closed by the main context a
  // moment after it was shown, as by a person. withdraw: the update server stops serving the
  // package as soon as the notice appears.
  Seen check(Updater::Options o, Updater::History* history = nullptr, bool withdraw = false) {
    // Shared: a notice that a faulty check left open closes after this call, not into a dead frame.
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    LogTail tail;
    const auto mainThread = std::this_thread::get_id();
    if (!o.notice)
      o.notice = [seen, done, mainThread, tail, withdraw](const std::string& v, std::function<void()> closed) {
        if (withdraw) site->answer("/paket.zip", {404, ""});
        seen->notices.push_back(v);
        seen->noticeOffMain |= std::this_thread::get_id() != mainThread;
        seen->fetchedAtNotice = site->hits("/paket.zip");
        seen->logAtNotice = tail.lines();
        seen->preparedAtNotice = false;
        for (const auto& w : workFolders())
          seen->preparedAtNotice |= fs::exists(w + "/paket.zip") && fs::is_directory(w + "/acik/Lumavesta.app");
        later(200, [seen, done, closed] {
          if (*done) return;
          seen->quitBeforeClose |= seen->quits > 0;
          ++seen->closes;
          closed();
        });
      };
    o.quit = [seen] { ++seen->quits; };
    std::thread worker([&] {
      seen->installing = history ? Updater::check(o, *history) : Updater::check(o);
      *done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done->load(); }, 60s)) << "the check did not end";
    worker.join();
    // Whatever the check handed to the main context before it returned.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    seen->log = tail.lines();
    if (seen->fetchedAtNotice >= 0) seen->fetchedAfterNotice = site->hits("/paket.zip") - seen->fetchedAtNotice;
    return *seen;
  }

  static inline lvtest::Pki* pki = nullptr;
  static inline lvtest::TempDir* keys = nullptr;
  static inline Site* site = nullptr;
  static inline const std::string newer = "99.0.1";
  static inline std::string installed;
};

TEST_F(UpdateCheck, ManifestOutcomes) {
  const std::string pkg = site->base() + "/paket.zip";
  const std::string same = T::version();
  struct Row {
    const char* what;
    Site::Answer answer;
    Lines log;
  } rows[] = {
      {"garbage", {200, "garbage"}, {offline()}},
      {"empty body", {200, ""}, {offline()}},
      {"304", {304, ""}, {offline()}},
      {"204", {204, ""}, {offline()}},
      {"500 with a good manifest", {500, manifest(newer, pkg, "c2ln")}, {offline()}},
      {"201 with a good manifest", {201, manifest(newer, pkg, "c2ln")}, {offline()}},
      {"203 with a good manifest", {203, manifest(newer, pkg, "c2ln")}, {offline()}},
      {"404", {404, manifest(newer, pkg, "c2ln")}, {offline()}},
      {"version as a number", {200, R"({"version":99.1})"}, {offline()}},
      {"an array", {200, R"([{"version":"99.1"}])"}, {offline()}},
      {"same version", {200, manifest(same, pkg, "c2ln")}, {}},
      {"empty version", {200, R"({"version":""})"}, {misspelt()}},
      {"older version", {200, manifest("0", pkg, "c2ln")}, {}},
      {"unreadable version", {200, manifest("99.1-beta", pkg, "c2ln")}, {misspelt()}},
      {"negative piece", {200, manifest("99.-1", pkg, "c2ln")}, {misspelt()}},
      {"trailing dot", {200, manifest(newer + ".", pkg, "c2ln")}, {misspelt()}},
      {"leading zero", {200, manifest("099.0.1", pkg, "c2ln")}, {misspelt()}},
      {"padded piece", {200, manifest("99.00.1", pkg, "c2ln")}, {misspelt()}},
      {"empty piece", {200, manifest("99..1", pkg, "c2ln")}, {misspelt()}},
      {"plus sign", {200, manifest("+99.0.1", pkg, "c2ln")}, {misspelt()}},
      {"http package", {200, manifest(newer, "http://localhost/paket.zip", "c2ln")}, {noEntry(newer)}},
      {"HTTPS in capitals", {200, manifest(newer, "HTTPS://localhost/paket.zip", "c2ln")}, {noEntry(newer)}},
      {"only other platforms", {200, manifest(newer, pkg, "c2ln", "darwin-universal")}, {noEntry(newer)}},
      {"no platforms", {200, R"({"version":")" + newer + R"("})"}, {noEntry(newer)}},
      {"signature not a text", {200, R"({"version":"99.0.1","platforms":{")" + std::string(Updater::platformKey) +
                                         R"(":{"url":")" + pkg + R"(","signature":null}}})"},
       {noEntry(newer)}},
  };
  for (auto& r : rows) {
    site->reset();
    site->answer(Site::manifestPath, r.answer);
    Seen seen = check(options());
    EXPECT_EQ(seen.log, r.log) << r.what;
    EXPECT_EQ(seen.notices, Lines{}) << r.what;
    EXPECT_EQ(site->hits(Site::manifestPath), 1) << r.what;
    EXPECT_EQ(site->hits("/paket.zip"), 0) << r.what;
  }
}

// Each check notes when it asked for the manifest and what came of it, in the data folder, for
// the support bundle.
TEST_F(UpdateCheck, NotesTheLastManifestCheck) {
  const std::string pkg = site->base() + "/paket.zip";
  struct Row {
    const char* what;
    Site::Answer answer;
    std::string note;
  } rows[] = {
      {"the same version", {200, manifest(T::version(), pkg, "c2ln")}, "version " + T::version()},
      {"a newer one", {200, manifest(newer, pkg, "c2ln", "darwin-universal")}, "version " + newer},
      {"spelt otherwise", {200, manifest("099.0.1", pkg, "c2ln")}, "a version not spelt canonically"},
      {"garbage", {200, "garbage"}, "an answer that is no manifest"},
      {"404", {404, manifest(newer, pkg, "c2ln")}, "no manifest: not reached, or no 200 answer"},
  };
  const std::string file = T::dir() + "/" + Updater::lastCheckFile;
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    site->reset();
    site->answer(Site::manifestPath, r.answer);
    const auto before = T::unixNow();
    check(options());
    const auto after = T::unixNow();
    const std::string text = readAll(file);
    const auto space = text.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    const long long t = std::stoll(text.substr(0, space));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(text.substr(space + 1), r.note + "\n");
  }
  fs::remove(file);
}

// The manifest address carries the time of the check; redirects are followed and only the
// final answer counts.
TEST_F(UpdateCheck, ManifestAddress) {
  site->answer(Site::manifestPath, {200, manifest(T::version(), "https://x/p", "c2ln")});
  // The clock the check reads (time() may lag it by a tick and so read a second before it).
  const auto before = T::unixNow();
  EXPECT_EQ(check(options()).log, Lines{});
  const auto after = T::unixNow();
  ASSERT_EQ(site->stamps().size(), 1u);
  const long long t = std::stoll(site->stamps()[0]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(std::to_string(t), site->stamps()[0]);  // whole seconds, no sign or leading zero

  site->reset();
  site->answer(Site::manifestPath, {302, "", "/elsewhere.json"});
  site->answer("/elsewhere.json", {200, R"({"version":")" + newer + R"("})"});
  EXPECT_EQ(check(options()).log, Lines{noEntry(newer)});
  site->answer("/elsewhere.json", {500, R"({"version":")" + newer + R"("})"});
  EXPECT_EQ(check(options()).log, Lines{offline()});
}

TEST_F(UpdateCheck, UnreachableOrUntrustedServer) {
  lvtest::Refused refused;
  auto o = options();
  o.base = "https://127.0.0.1:" + std::to_string(refused.port());
  EXPECT_EQ(check(o).log, Lines{offline()}) << "refused";

  // The test CA is not among the system's: the certificate is judged and refused.
  site->answer(Site::manifestPath, {200, R"({"version":")" + newer + R"("})"});
  o = options();
  o.caFile.clear();
  EXPECT_EQ(check(o).log, Lines{offline()}) << "untrusted certificate";
  EXPECT_EQ(site->hits(Site::manifestPath), 0);
}

// A package that cannot be had or does not hold is never announced: the notice says that the new
// version is ready. A fault of the release itself (its signature, its size, its address) skips the
// version for the rest of the run after one line. A passing one (the network, the server) is tried
// again at the next check and logged once per cause. A newer version is tried as usual either way.
TEST_F(UpdateCheck, PackageFailuresAreNotAnnouncedAndOnlyPassingOnesAreTriedAgain) {
  lvtest::Refused refused;
  const std::string good = "PK a package";
  const std::string pkg = site->base() + "/paket.zip";
  struct Row {
    const char* what;
    std::string url;
    Site::Answer package;
    std::string signature;
    bool lasting;
  } rows[] = {
      {"404", pkg, {404, good}, sign(good), false},
      {"500", pkg, {500, good}, sign(good), false},
      {"503", pkg, {503, good}, sign(good), false},
      {"refused", "https://127.0.0.1:" + std::to_string(refused.port()) + "/paket.zip", {200, good}, sign(good), false},
      {"changed byte", pkg, {200, "PK a packagE"}, sign(good), true},
      {"signed by another key", pkg, {200, good}, sign(good, "other.pem"), true},
      {"empty package", pkg, {200, ""}, sign(good), true},
      {"signature not base64", pkg, {200, good}, "not base64!", true},
      {"one byte past the limit", pkg, {200, good + "!"}, sign(good + "!"), true},
      {"not a URL", "https://[nicht/paket.zip", {200, good}, sign(good), true},
      {"no host", "https:///paket.zip", {200, good}, sign(good), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    site->reset();
    site->answer(Site::manifestPath, {200, manifest(newer, r.url, r.signature)});
    site->answer("/paket.zip", r.package);
    auto o = options();
    o.packageMax = good.size();
    Updater::History history;
    Seen seen = check(o, &history);
    EXPECT_EQ(seen.notices, Lines{});
    EXPECT_EQ(seen.log, Lines{failed(newer)});
    EXPECT_EQ(seen.quits, 0);
    EXPECT_EQ(workFolders(), std::vector<std::string>{}) << "written to disk";
    const int fetched = site->hits("/paket.zip");
    for (int i = 0; i < 2; ++i) {
      seen = check(o, &history);
      EXPECT_EQ(seen.notices, Lines{});
      EXPECT_EQ(seen.log, Lines{});
      EXPECT_EQ(seen.quits, 0);
    }
    EXPECT_EQ(site->hits("/paket.zip"), r.lasting ? fetched : 3 * fetched);
    EXPECT_EQ(site->hits(Site::manifestPath), 3);
    EXPECT_EQ(workFolders(), std::vector<std::string>{}) << "left in the temporary folder";

    const std::string next = "99.0.2";
    site->answer(Site::manifestPath, {200, manifest(next, r.url, r.signature)});
    seen = check(o, &history);
    EXPECT_EQ(seen.notices, Lines{});
    EXPECT_EQ(seen.log, Lines{failed(next)});
    EXPECT_EQ(site->hits("/paket.zip"), (r.lasting ? 2 : 4) * fetched);
  }
}

// A notice that goes away unanswered (the terminal is closing, the dialog could not be shown)
// installs nothing and leaves no work folder; the next check offers the version again, and a
// close of that notice installs it.
TEST_F(UpdateCheck, ANoticeDroppedUnansweredInstallsNothing) {
  lvtest::TempDir work;
  const auto [bundle, package] = offerNewer(work);
  int shown = 0;
  bool prepared = false;
  auto o = options();
  o.bundle = bundle;
  o.notice = [&](const std::string&, std::function<void()>) {
    ++shown;
    prepared = workFolders().size() == 1;
  };
  Updater::History history;
  Seen seen = check(o, &history);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(prepared) << "announced before the package was in a work folder";
  EXPECT_EQ(site->hits("/paket.zip"), 1);
  EXPECT_EQ(seen.log, Lines{});
  EXPECT_EQ(seen.quits, 0);
  EXPECT_FALSE(seen.installing) << "the checks go on";
  EXPECT_EQ(workFolders(), std::vector<std::string>{}) << "the prepared folder stayed";

  o.notice = nullptr;  // the person's close
  {
    QuietErrors quiet;  // the installer script outlives this process
    seen = check(o, &history);
  }
  EXPECT_EQ(seen.notices, Lines{newer});
  EXPECT_EQ(seen.log, Lines{"güncelleme " + newer + " kuruluyor"});
  EXPECT_EQ(seen.quits, 1);
  EXPECT_TRUE(seen.installing) << "the run's checks end";
  for (const auto& w : workFolders()) fs::remove_all(w);
}

// The package is downloaded, verified, extracted and checked before the notice; once the notice
// is closed the terminal quits at once: the update server may stop serving the package as soon as
// the notice is up.
TEST_F(UpdateCheck, GoodPackageIsInstalled) {
  lvtest::TempDir work;
  const auto [bundle, package] = offerNewer(work);
  auto o = options();
  o.bundle = bundle;
  // A run in a private runtime folder of its own, which goes when it ends: the script, and the
  // version it starts, get the session's folder back, and no compositor name relative to this one.
  struct Env {
    Env() {
      ::setenv("XDG_RUNTIME_DIR", "/tmp/lumavesta-41-aB3dEf", 1);
      ::setenv("WAYLAND_DISPLAY", "/run/user/1000/uzun/wayland-0", 1);
    }
    ~Env() {
      ::unsetenv("XDG_RUNTIME_DIR");
      ::unsetenv("WAYLAND_DISPLAY");
    }
  } env;
  o.installerEnv = {{"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", "/run/user/1000/uzun"}};
  Seen seen;
  {
    // The installer script outlives this process and then complains that the folders are gone.
    QuietErrors quiet;
    seen = check(o, nullptr, true);
  }
  // The script waits for this process to end: its environment as the kernel gave it.
  std::string scriptEnv;
  for (const auto& w : workFolders()) {
    const std::string want = std::string("/bin/sh") + '\0' + w + "/kur.sh" + '\0';
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec))
      if (readAll(e.path() / "cmdline") == want) scriptEnv = readAll(e.path() / "environ");
  }
  ASSERT_FALSE(scriptEnv.empty()) << "no installer script running";
  std::map<std::string, std::string> given;
  for (std::size_t at = 0, end; at < scriptEnv.size(); at = end + 1) {
    end = std::min(scriptEnv.find('\0', at), scriptEnv.size());
    const std::string e = scriptEnv.substr(at, end - at);
    given[e.substr(0, e.find('='))] = e.substr(std::min(e.find('='), e.size() - 1) + 1);
  }
  EXPECT_EQ(given["XDG_RUNTIME_DIR"], "/run/user/1000/uzun");
  EXPECT_EQ(given.count("WAYLAND_DISPLAY"), 0u);
  EXPECT_EQ(given["TMPDIR"], g_get_tmp_dir()) << "the rest is the terminal's";

  EXPECT_EQ(seen.notices, Lines{newer});
  EXPECT_EQ(seen.closes, 1);
  EXPECT_FALSE(seen.noticeOffMain);
  EXPECT_EQ(seen.fetchedAtNotice, 1);
  EXPECT_TRUE(seen.preparedAtNotice);
  EXPECT_EQ(seen.logAtNotice, Lines{});
  EXPECT_FALSE(seen.quitBeforeClose);
  EXPECT_EQ(seen.fetchedAfterNotice, 0);
  EXPECT_EQ(site->hits("/paket.zip"), 1);
  EXPECT_EQ(seen.log, Lines{"güncelleme " + newer + " kuruluyor"});
  EXPECT_EQ(seen.quits, 1);
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(readAll(folders[0] + "/paket.zip"), package);
  EXPECT_NE(readAll(folders[0] + "/kur.sh").find(bundle), std::string::npos);
  EXPECT_EQ(readAll(bundle + "/surum.txt"), "eski");  // replaced only once this process has ended

  // Extracted and checked before the quit. The script waits for this process to end and then
  // finds both folders gone.
  EXPECT_EQ(readAll(folders[0] + "/acik/Lumavesta.app/surum.txt"), "yeni");
  fs::remove_all(folders[0]);
}

// A terminal that ends while its notice stands (switched off, killed) leaves its prepared folder
// behind, a whole package; the next start sweeps such folders away, and only those: not one in
// use by a running check, not one an installer script runs from, not one of another user, no
// link and nothing else in the temporary folder.
TEST(UpdateSweep, FoldersLeftBehindGoAtTheNextStart) {
  const std::string tmp = g_get_tmp_dir();
  for (const auto& w : workFolders()) fs::remove_all(w);
  const std::string left = tmp + "/Lumavesta-guncelleme-1700000000-aB3dEf";
  fs::create_directories(left + "/acik/Lumavesta.app");
  std::ofstream(left + "/paket.zip") << "PK";
  const std::string script = tmp + "/Lumavesta-guncelleme-1700000001-gH4iJk";
  fs::create_directories(script + "/acik");
  std::ofstream(script + "/kur.sh") << "#!/bin/sh\n";
  const std::string other = tmp + "/Lumavesta-baska";
  fs::create_directories(other);
  lvtest::TempDir elsewhere;
  std::ofstream(elsewhere.file("paket.zip")) << "PK";
  const std::string link = tmp + "/Lumavesta-guncelleme-1700000002-lInK00";
  fs::create_directory_symlink(elsewhere.path(), link);
  const std::string foreign = tmp + "/Lumavesta-guncelleme-1700000003-nObOdY";
  const bool root = geteuid() == 0;
  if (root) {
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  Updater::Work live;
  ASSERT_TRUE(live.ok()) << live.error();
  std::ofstream(live.package()) << "PK";

  Updater::sweep();
  EXPECT_FALSE(fs::exists(left)) << "a folder left behind stayed";
  EXPECT_TRUE(fs::exists(script + "/kur.sh"));
  EXPECT_TRUE(fs::exists(live.package())) << "a folder in use was swept";
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere.file("paket.zip")));
  if (root) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  for (const auto& p : {script, other, link, foreign}) fs::remove_all(p);
}

// The loop: work folders left behind swept, a first wait, then checks with a full wait between
// the end of one and the start of the next. The detached thread cannot be stopped, so it runs in a child process of its own.
TEST(UpdateLoop, WaitsThenRepeats) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    lvtest::Server server;
    std::mutex mutex;
    std::vector<Clock::time_point> asked;
    const std::string v = "99.0.1";
    server.routes().Get(Site::manifestPath, [&](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        asked.push_back(Clock::now());
      }
      std::this_thread::sleep_for(500ms);  // each check lasts half a second
      res.set_content(R"({"version":")" + v + R"("})", "application/json");
    });
    server.start();
    LogTail tail;
    // Prepared by a run that ended while its notice stood.
    const std::string left = std::string(g_get_tmp_dir()) + "/Lumavesta-guncelleme-1700000000-LeFt00";
    fs::create_directories(left + "/acik");
    Updater::Options o;
    o.base = "http://" + server.at();
    o.firstWait = 1s;
    o.period = 2s;
    const auto t0 = Clock::now();
    Updater::start(o);
    const auto returned = Clock::now() - t0;
    auto count = [&] {
      std::lock_guard lock(mutex);
      return asked.size();
    };
    while (count() < 3 && Clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(800ms);  // the third check ends and logs
    std::lock_guard lock(mutex);
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::ostringstream why;
    if (returned > 500ms) why << "start() took " << ms(returned) << " ms; ";
    if (asked.size() < 3) why << "only " << asked.size() << " checks; ";
    if (asked.size() >= 1 && asked[0] - t0 < 1s) why << "first check after " << ms(asked[0] - t0) << " ms; ";
    for (size_t i = 1; i < asked.size(); ++i)
      if (asked[i] - asked[i - 1] < 2500ms)
        why << "check " << i + 1 << " began " << ms(asked[i] - asked[i - 1]) << " ms after the one before; ";
    if (tail.lines() != Lines(asked.size(), noEntry(v))) why << "log lines differ; ";
    if (fs::exists(left)) why << "the folder left behind stayed; ";
    endChild(why.str(), "loop ok");
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "loop ok");
}

// After a rollback the first check does not wait for the report: the update server holds the
// report until the manifest has been asked for, or for 25 s (within the report's own 30 s, so that
// a check made only after the report would come once it was answered), and the check comes while
// it is held. The rollback is logged before that check.
TEST(UpdateLoop, TheFirstCheckDoesNotWaitForTheRollbackReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    lvtest::Server server;
    std::mutex mutex;
    std::condition_variable changed;
    bool checked = false, reportHeld = false, reportDone = false, heldAtCheck = false;
    const std::string v = "99.0.1";
    server.routes().Get(std::string(Updater::updateFolder) + "/" + Updater::reportName, [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      reportHeld = true;
      changed.notify_all();
      changed.wait_for(lock, 25s, [&] { return checked; });
      reportDone = true;
      changed.notify_all();
      res.status = 404;
    });
    server.routes().Get(Site::manifestPath, [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (!checked) heldAtCheck = reportHeld && !reportDone;
      checked = true;
      changed.notify_all();
      res.set_content(R"({"version":")" + v + R"("})", "application/json");
    });
    server.routes().Get("/hazir", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.start();
    // One request alone first: the server library sets up what its workers share on the first
    // one it serves, in code the thread sanitizer does not see, and the two requests below are
    // served side by side.
    http::fetch(http::Request("http://" + server.at() + "/hazir"));
    std::ofstream(T::dir() + "/" + Updater::rolledBackFile) << v << "\n";
    LogTail tail;
    Updater::Options o;
    o.base = "http://" + server.at();
    o.firstWait = 1s;
    o.period = 600s;
    Updater::start(o);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return checked && reportDone; });
    lock.unlock();
    std::this_thread::sleep_for(300ms);  // the check logs
    std::ostringstream why;
    if (!checked) why << "no check; ";
    if (!heldAtCheck) why << "the check came only once the report was answered, or before it was sent; ";
    const Lines lines = tail.lines();
    if (lines.empty() || lines.front() != "güncelleme " + v + " başlamadı, önceki sürüme geri dönüldü")
      why << "the rollback was not logged first; ";
    endChild(why.str(), "report beside ok");
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "report beside ok");
}

// A bundle that an update cannot replace is not announced: the terminal would quit for nothing
// and come back to the same notice. One line per run and version.
TEST_F(UpdateCheck, BundleThatCannotBeReplacedIsNotAnnounced) {
  const std::string pkg = site->base() + "/paket.zip";
  lvtest::TempDir t;
  fs::create_directories(t.file("plain"));
  fs::create_directories(t.file("bare.app"));
  struct Row {
    const char* what;
    std::string bundle;
    std::string why;
  } rows[] = {
      {"a program outside a bundle (this test, in the build tree)", "", T::bundle() + " kurulu bir uygulama paketi değil"},
      {"a folder not named *.app", t.file("plain"), t.file("plain") + " kurulu bir uygulama paketi değil"},
      {"no AppRun or Info.json", t.file("bare.app"), t.file("bare.app") + " kurulu bir uygulama paketi değil"},
  };
  for (const auto& r : rows) {
    site->reset();
    site->answer(Site::manifestPath, {200, manifest(newer, pkg, "c2ln")});
    auto o = options();
    o.bundle = r.bundle;
    Updater::History history;
    Seen seen = check(o, &history);
    EXPECT_EQ(seen.log, Lines{"güncelleme " + newer + ": " + r.why + ", atlandı"}) << r.what;
    EXPECT_EQ(seen.notices, Lines{}) << r.what;
    seen = check(o, &history);
    EXPECT_EQ(seen.log, Lines{}) << r.what << ": logged again in the same run";
    EXPECT_EQ(seen.notices, Lines{}) << r.what;
    EXPECT_EQ(site->hits("/paket.zip"), 0) << r.what;
  }

  // A bundle in a sticky folder that every account can write, as /tmp is: another account could
  // plant the backup's name beside it, with a tool of its own inside. One line per run, nothing
  // fetched.
  {
    const std::string shared = t.file("shared");
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const std::string b = shared + "/Lumavesta.app";
    makeBundle(b, "1.0.0", "eski");
    site->reset();
    site->answer(Site::manifestPath, {200, manifest(newer, pkg, "c2ln")});
    auto o = options();
    o.bundle = b;
    Updater::History history;
    for (int i = 0; i < 2; ++i) {
      Seen seen = check(o, &history);
      EXPECT_EQ(seen.log, i ? Lines{} : Lines{"güncelleme " + newer + ": " + b +
                                               " başka hesapların da yazabildiği bir klasörde, atlandı"});
      EXPECT_EQ(seen.notices, Lines{});
    }
    EXPECT_EQ(site->hits("/paket.zip"), 0);
  }

  // A bundle on a read-only file system: even root cannot rename it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
  const std::string ro = t.file("ro");
  fs::create_directories(ro + "/Lumavesta.app");
  std::ofstream(ro + "/Lumavesta.app/Info.json") << "{}";
  std::ofstream(ro + "/Lumavesta.app/AppRun") << "#!/bin/sh\n";
  fs::permissions(ro + "/Lumavesta.app/AppRun", fs::perms(0755));
  ASSERT_EQ(::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  site->reset();
  site->answer(Site::manifestPath, {200, manifest(newer, pkg, "c2ln")});
  auto o = options();
  o.bundle = ro + "/Lumavesta.app";
  Seen seen = check(o);
  ::umount2(ro.c_str(), MNT_DETACH);
  EXPECT_EQ(seen.log, Lines{"güncelleme " + newer + ": " + ro + "/Lumavesta.app ya da bulunduğu klasör yazılamıyor, atlandı"});
  EXPECT_EQ(seen.notices, Lines{});
}

// A download that stalls (the shop's Wi-Fi drops) is tried again at the next check, and the one
// after the line comes back is announced and installs. The line is written once for the stalls
// and once for the server error in between. The stall limit is shortened to 2 s.
TEST_F(UpdateCheck, AStalledDownloadIsTriedAgainAndInstalls) {
  lvtest::TempDir work;
  const std::string bundle = work.file("Lumavesta.app");
  makeBundle(bundle, "1.0.0", "eski");
  const std::string package = packageOf(work.path(), newer);
  enum class Way { stall, unavailable, good };
  std::atomic<Way> way{Way::stall};
  std::atomic<bool> stop{false};
  lvtest::Server server(pki->certFile, pki->keyFile);
  server.routes().Get("/paket.zip", [&](const httplib::Request&, httplib::Response& res) {
    if (way == Way::unavailable) {
      res.status = 503;
      return;
    }
    if (way == Way::good) {
      res.set_content(package, "application/zip");
      return;
    }
    // A few bytes of the announced length, then nothing.
    res.set_content_provider(package.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(package.data(), 3);
      for (auto end = Clock::now() + 20s; Clock::now() < end && !stop;) std::this_thread::sleep_for(20ms);
      return false;
    });
  });
  server.start();
  site->answer(Site::manifestPath, {200, manifest(newer, "https://" + server.at("localhost") + "/paket.zip", sign(package))});
  auto o = options();
  o.bundle = bundle;
  o.stall = 2;
  Updater::History history;
  struct Step {
    Way way;
    Lines log;
  } steps[] = {
      {Way::stall, {failed(newer)}},
      {Way::stall, {}},
      {Way::unavailable, {failed(newer)}},
      {Way::stall, {}},
      {Way::good, {"güncelleme " + newer + " kuruluyor"}},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("check " + std::to_string(++n));
    way = step.way;
    Seen seen;
    {
      QuietErrors quiet;  // the installer script outlives this process
      seen = check(o, &history);
    }
    EXPECT_EQ(seen.notices, step.way == Way::good ? Lines{newer} : Lines{});
    EXPECT_EQ(seen.log, step.log);
    EXPECT_EQ(seen.quits, step.way == Way::good ? 1 : 0);
    if (step.way != Way::good) {
      EXPECT_EQ(workFolders(), std::vector<std::string>{});
    }
  }
  stop = true;
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(readAll(folders[0] + "/paket.zip"), package);
  EXPECT_EQ(readAll(folders[0] + "/acik/Lumavesta.app/surum.txt"), "yeni");
  fs::remove_all(folders[0]);
}

// An update server out of reach is logged once for each time it is, and once more for each
// other cause, not at every check.
TEST_F(UpdateCheck, AnUnreachableServerIsLoggedOncePerOutage) {
  lvtest::Refused refused;
  auto down = options();
  down.base = "https://127.0.0.1:" + std::to_string(refused.port());
  const std::string same = manifest(T::version(), site->base() + "/paket.zip", "c2ln");
  struct Step {
    const char* what;
    std::optional<Site::Answer> answer;  // absent: nothing listens
    Lines log;
  } steps[] = {
      {"500", Site::Answer{500, same}, {offline()}},
      {"500 again", Site::Answer{500, same}, {}},
      {"refused", std::nullopt, {offline()}},
      {"refused again", std::nullopt, {}},
      {"not JSON", Site::Answer{200, "<html>"}, {offline()}},
      {"500 once more", Site::Answer{500, same}, {}},
      {"a manifest", Site::Answer{200, same}, {}},
      {"500 after the server was back", Site::Answer{500, same}, {offline()}},
  };
  Updater::History history;
  for (const auto& step : steps) {
    if (step.answer) site->answer(Site::manifestPath, *step.answer);
    EXPECT_EQ(check(step.answer ? options() : down, &history).log, step.log) << step.what;
  }
}

// The package's version is V by the version rule, not by its text; a running bundle without
// Info.json (version 0.0.0) takes an update like any other. A package whose version the rule
// reads as another one is not installed, and not offered again in this run.
TEST_F(UpdateCheck, TheVersionRuleDecidesThePackagesVersion) {
  struct Row {
    const char* what;
    std::string stamped, offered;
    bool runningInfo;  // the running bundle has an Info.json
    std::string log;
  } rows[] = {
      {"99.00.1 offered as 99.0.1", "99.00.1", "99.0.1", true, "güncelleme 99.0.1 kuruluyor"},
      {"a running bundle without Info.json", "99.0.1", "99.0.1", false, "güncelleme 99.0.1 kuruluyor"},
      // Installed, 99.0 would find 99.0.0 newer than itself: offered and installed for ever.
      {"99.0 offered as 99.0.0", "99.0", "99.0.0", true, "güncelleme 99.0.0 kurulmadı: paketteki sürüm 99.0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    lvtest::TempDir work;
    const std::string bundle = work.file("Lumavesta.app");
    makeBundle(bundle, r.runningInfo ? "1.0.0" : "", "eski");
    const std::string package = packageOf(work.path(), r.stamped);
    site->reset();
    site->answer(Site::manifestPath, {200, manifest(r.offered, site->base() + "/paket.zip", sign(package))});
    site->answer("/paket.zip", {200, package});
    auto o = options();
    o.bundle = bundle;
    Updater::History history;
    Seen seen;
    {
      QuietErrors quiet;  // the installer script outlives this process
      seen = check(o, &history);
    }
    const bool installs = r.log.ends_with(" kuruluyor");
    EXPECT_EQ(seen.notices, installs ? Lines{r.offered} : Lines{});
    EXPECT_EQ(seen.log, Lines{r.log});
    EXPECT_EQ(seen.quits, installs ? 1 : 0);
    auto folders = workFolders();
    EXPECT_EQ(folders.size(), installs ? 1u : 0u);
    for (const auto& w : folders) fs::remove_all(w);
    if (!installs) {
      seen = check(o, &history);
      EXPECT_EQ(seen.notices, Lines{});
      EXPECT_EQ(seen.log, Lines{});
    }
  }
}

// A version that a rollback refused is never offered again; the rollback itself is logged once,
// at the next start.
TEST_F(UpdateCheck, ARefusedVersionIsNeverOffered) {
  const std::string pkg = site->base() + "/paket.zip";
  const std::string refusedFile = T::dir() + "/" + Updater::refusedFile;
  const std::string note = T::dir() + "/" + Updater::rolledBackFile;
  std::ofstream(refusedFile) << "1.0.0\n" << newer << "\n";
  std::ofstream(note) << newer << "\n";
  {
    LogTail tail;
    Updater::reportRollback();
    Updater::reportRollback();
    EXPECT_EQ(tail.lines(), Lines{"güncelleme " + newer + " başlamadı, önceki sürüme geri dönüldü"});
    EXPECT_FALSE(fs::exists(note));
  }
  site->answer(Site::manifestPath, {200, manifest(newer, pkg, "c2ln")});
  Seen seen = check(options());
  EXPECT_EQ(seen.log, Lines{});
  EXPECT_EQ(seen.notices, Lines{});
  EXPECT_EQ(site->hits("/paket.zip"), 0);

  const std::string next = "99.0.2";
  site->answer(Site::manifestPath, {200, manifest(next, pkg, "c2ln")});
  seen = check(options());
  EXPECT_EQ(site->hits("/paket.zip"), 1);
  EXPECT_EQ(seen.log, Lines{failed(next)});
  fs::remove(refusedFile);
}

// A copy or exchange that failed is noted apart from a rollback: one line of its own at the next
// start, once, and no report to the update server (it says nothing of the release).
TEST_F(UpdateCheck, AFailedCopyIsLoggedOnceAtTheNextStart) {
  const std::string note = T::dir() + "/" + Updater::notPlacedFile;
  std::ofstream(note) << newer << "\n";
  LogTail tail;
  Updater::tellRollback(options());
  Updater::tellRollback(options());
  EXPECT_EQ(site->targets(), Lines{});
  EXPECT_EQ(tail.lines(), Lines{"güncelleme " + newer +
                                " yerine konamadı (kopyalama ya da değiş tokuş başarısız), önceki sürümle devam edildi"});
  EXPECT_FALSE(fs::exists(note));
}

// Runs the installer script that a check started in the work folder right away, as it runs once
// this process has ended: the script that waits for this process is ended, and a copy of its text
// that does not wait is run to its end.
void runInstallerNow() {
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string scriptPath = folders[0] + "/kur.sh";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmd = readAll(e.path() / "cmdline");
    if (cmd == std::string("/bin/sh") + '\0' + scriptPath + '\0') ::kill(std::stoi(e.path().filename()), SIGKILL);
  }
  std::string text = readAll(scriptPath);
  const std::string wait = "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null";
  const auto at = text.find(wait);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, wait.size(), "false");
  const std::string now = folders[0] + "/kur-now.sh";
  std::ofstream(now) << text;
  auto ran = lvtest::run({"/bin/sh", now});
  EXPECT_EQ(ran.exit, 0) << ran.err;
  EXPECT_FALSE(fs::exists(folders[0])) << "the script did not run to its end";
}

// One signed release whose launcher ends at once, offered again after its rollback under other
// spellings of the same numbers, each in a run of its own: one rollback in all. The refusal and
// the installer's record are the real ones.
TEST_F(UpdateCheck, ARefusedVersionStaysRefusedUnderEverySpelling) {
  const std::string refusedFile = T::dir() + "/" + Updater::refusedFile;
  fs::remove(refusedFile);
  lvtest::TempDir work;
  const std::string v = "99.1.0";
  const std::string bundle = work.file("opt/Lumavesta.app");
  makeBundle(bundle, "1.0.0", "eski");
  fs::create_directories(bundle + "/bin");
  std::ofstream(bundle + "/bin/lumavesta-tool") << "#!/bin/sh\nexec '" LV_TOOL "' \"$@\"\n";
  fs::permissions(bundle + "/bin/lumavesta-tool", fs::perms(0755));
  const std::string package = packageOf(work.path(), v);
  site->answer("/paket.zip", {200, package});
  auto o = options();
  o.bundle = bundle;
  o.reportWait = 1;
  int rollbacks = 0;
  struct Row {
    std::string spelling;
    Lines log;
  } rows[] = {
      {v, {"güncelleme " + v + " kuruluyor"}},
      {v + ".", {misspelt()}},
      {"99.1.00", {misspelt()}},
      {"099.1.0", {misspelt()}},
      {v, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.spelling);
    site->answer(Site::manifestPath, {200, manifest(r.spelling, site->base() + "/paket.zip", sign(package))});
    Updater::History run;  // each rollback starts the old version anew
    Seen seen;
    {
      QuietErrors quiet;
      seen = check(o, &run);
    }
    EXPECT_EQ(seen.log, r.log);
    if (!seen.installing) continue;
    ++rollbacks;
    runInstallerNow();
    EXPECT_EQ(readAll(bundle + "/surum.txt"), "eski") << "the old version is not back";
  }
  const std::string record = readAll(refusedFile);
  std::printf("  [ four spellings ] %d rollback(s); record: %s", rollbacks, record.c_str());
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  fs::remove(refusedFile);
  fs::remove(T::dir() + "/" + Updater::rolledBackFile);
}

// An update host that answers every check with a package that fails (a bad signature, a transfer
// cut half-way, a signed file that is no package) costs one download, then waits: 30 minutes after
// the first failure, across restarts. So does a temporary folder too full to hold the package: each
// try would spend the line up to where the disk ran out. Five checks, each after a start of the
// terminal, with the bytes that the host sent: first with no wait at all (as before the back-off),
// then with it. The back-off is reset by a newly signed entry and by a good package.
TEST_F(UpdateCheck, FailedDownloadsBackOffAcrossRestarts) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string bad(mib, 'P');
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> cut{false};
  lvtest::Server host(pki->certFile, pki->keyFile);
  host.routes().Get("/paket.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bad.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (cut && offset >= bad.size() / 2) return false;
      const size_t n = std::min<size_t>(64 * 1024, bad.size() - offset);
      if (!sink.write(bad.data() + offset, n)) return false;
      sent += n;
      return true;
    });
  });
  host.start();
  const std::string url = "https://" + host.at("localhost") + "/paket.zip";
  const std::string deferred = "güncelleme " + newer + ": önceki indirme başarısız oldu, yeni indirme 30 dakika sonra";
  const std::string notInstalled = "güncelleme kurulamadı: ";
  struct Way {
    const char* what;
    bool cut;
    std::string signature;
    std::string first;  // how the first check's line starts
    bool full = false;  // the temporary folder a small file system, full before the package is
  } ways[] = {
      {"signed by another key", false, sign(bad, "other.pem"), failed(newer)},
      {"transfer cut half-way", true, sign(bad), failed(newer)},
      {"signed, but no package", false, sign(bad), notInstalled},
      {"the temporary folder full", false, sign(bad), notInstalled, true},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.what);
    if (w.full && geteuid() != 0) {
      std::printf("  [ five checks ] %s: not measured, needs root for a small file system\n", w.what);
      continue;
    }
    // Over this run's own temporary folder, for this way only.
    struct Small {
      std::string at;
      explicit Small(bool on) {
        if (on && ::mount("lv-klein", g_get_tmp_dir(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0)
          at = g_get_tmp_dir();
      }
      ~Small() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
      }
    };
    // The test's keys, certificates and installed bundle are in the temporary folder too: they
    // are had outside it.
    const std::string kept = sandbox.root + "/ausser";
    if (w.full) {
      fs::create_directories(kept);
      makeBundle(kept + "/Lumavesta.app", "1.0.0", "eski");
      fs::copy_file(pki->caFile, kept + "/ca.pem", fs::copy_options::overwrite_existing);
      fs::copy_file(keys->file("update.pub"), kept + "/update.pub", fs::copy_options::overwrite_existing);
    }
    Small small(w.full);
    ASSERT_EQ(small.at.empty(), !w.full) << "mount: " << std::strerror(errno);
    site->answer(Site::manifestPath, {200, manifest(newer, url, w.signature)});
    cut = w.cut;
    std::size_t spent[2] = {};  // without the back-off, with it
    Lines log;
    for (int with = 0; with < 2; ++with) {
      fs::remove(T::dir() + "/" + Updater::backoffFile);
      sent = 0;
      auto o = options();
      o.backoff = std::chrono::seconds(with ? Updater::backoffSeconds : 0);
      if (w.full) {
        o.caFile = kept + "/ca.pem";
        o.keyFile = kept + "/update.pub";
        o.bundle = kept + "/Lumavesta.app";
      }
      for (int i = 0; i < 5; ++i) {
        Updater::History run;  // a start of the terminal
        const Seen seen = check(o, &run);
        if (with) log.insert(log.end(), seen.log.begin(), seen.log.end());
      }
      spent[with] = sent;
    }
    std::printf("  [ five checks ] %s: %.2f MiB sent by the update host without the back-off, %.2f MiB with it\n",
                w.what, spent[0] / double(mib), spent[1] / double(mib));
    EXPECT_LE(spent[1], bad.size()) << "downloaded again while backing off";
    EXPECT_GT(spent[1], 0u);
    ASSERT_EQ(log.size(), 5u) << testing::PrintToString(log);
    EXPECT_EQ(log[0].rfind(w.first, 0), 0u) << log[0];
    if (w.full) {
      EXPECT_NE(log[0].find("paket.zip”: No space left on device"), std::string::npos) << log[0];
    }
    EXPECT_EQ(Lines(log.begin() + 1, log.end()), (Lines{deferred, deferred, deferred, deferred}));
    const auto b = Updater::readBackoff(readAll(T::dir() + "/" + Updater::backoffFile));
    EXPECT_EQ(b.failures, 1);
    EXPECT_NEAR(static_cast<double>(b.until - std::time(nullptr)), 1800.0, 60.0);
    EXPECT_EQ(workFolders(), std::vector<std::string>{}) << "left in the temporary folder";
  }

  // A newly signed entry is the publisher's answer: fetched at once. It fails again here (the
  // host cuts it), and the wait for that entry then starts over at 30 minutes.
  auto o = options();
  o.backoff = std::chrono::seconds(Updater::backoffSeconds);
  sent = 0;
  cut = true;
  site->answer(Site::manifestPath, {200, signedManifest(newer, url, bad)});
  Updater::History run;
  EXPECT_EQ(check(o, &run).log, Lines{failed(newer)});
  EXPECT_GT(sent, 0u) << "a new signed entry waited";
  auto b = Updater::readBackoff(readAll(T::dir() + "/" + Updater::backoffFile));
  EXPECT_EQ(b.failures, 1);
  EXPECT_EQ(b.entry.size(), 64u);
  // The same entry again, after a restart: it waits.
  sent = 0;
  Updater::History again;
  EXPECT_EQ(check(o, &again).log, Lines{deferred});
  EXPECT_EQ(sent, 0u);

  // A wait longer than a day was kept under a clock that has been put back since: it is over.
  sent = 0;
  std::ofstream(T::dir() + "/" + Updater::backoffFile)
      << Updater::backoffText({1, std::time(nullptr) + 10 * 86400, b.entry});
  Updater::History clock;
  EXPECT_EQ(check(o, &clock).log, Lines{failed(newer)});
  EXPECT_GT(sent, 0u) << "waited for days";

  // Once the wait is over, a good package clears it (here from a server whose entries are not
  // signed: the kept wait is not one a signed entry would lift).
  fs::remove(T::dir() + "/" + Updater::signedEntryFile);
  lvtest::TempDir work;
  const auto [bundle, package] = offerNewer(work);
  std::ofstream(T::dir() + "/" + Updater::backoffFile) << Updater::backoffText({3, std::time(nullptr) - 1, ""});
  o.bundle = bundle;
  o.notice = [](const std::string&, std::function<void()>) {};  // dropped unanswered: nothing installs
  Updater::History later;
  EXPECT_EQ(check(o, &later).log, Lines{});
  EXPECT_FALSE(fs::exists(T::dir() + "/" + Updater::backoffFile)) << "a good package kept the back-off";
}

// A signed entry bounds the download: it stops as soon as the body passes the signed size, and
// a package of that size but other bytes (even one with a good signature of its own) is refused
// before anything is extracted. The bytes the host sent are printed for the same answer to a
// manifest whose entry is not signed (as before the signed entry) and to one whose entry is.
TEST_F(UpdateCheck, ASignedEntryBoundsTheDownload) {
  constexpr std::size_t mib = 1024 * 1024;
  lvtest::TempDir work;
  const std::string bundle = work.file("Lumavesta.app");
  makeBundle(bundle, "1.0.0", "eski");
  const std::string package = packageOf(work.path(), newer, mib);
  const std::string other = [&] {
    std::string o = package;
    o[o.size() / 2] ^= 1;
    return o;
  }();
  struct Row {
    const char* what;
    std::string body;
    bool chunked;
  } rows[] = {
      {"64 MiB with its length", package + std::string(64 * mib - package.size(), 'x'), false},
      {"64 MiB chunked", package + std::string(64 * mib - package.size(), 'x'), true},
      {"the signed size, other bytes", other, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::atomic<std::size_t> sent{0};
    lvtest::Server host(pki->certFile, pki->keyFile);
    host.routes().Get("/paket.zip", [&](const httplib::Request&, httplib::Response& res) {
      auto provide = [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= r.body.size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(16 * 1024, r.body.size() - offset);
        if (!sink.write(r.body.data() + offset, n)) return false;
        sent += n;
        return true;
      };
      if (r.chunked)
        res.set_chunked_content_provider(
            "application/zip", [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
      else
        res.set_content_provider(r.body.size(), "application/zip", [provide](size_t offset, size_t, httplib::DataSink& sink) {
          return provide(offset, sink);
        });
    });
    host.start();
    const std::string url = "https://" + host.at("localhost") + "/paket.zip";
    auto o = options();
    o.bundle = bundle;
    o.packageMax = 128 * mib;
    // Unsigned first, while no signed entry has come from this server: a notice, should the bytes
    // of the last row extract, goes unanswered and installs nothing.
    fs::remove(T::dir() + "/" + Updater::signedEntryFile);
    site->answer(Site::manifestPath, {200, manifest(newer, url, sign(r.body))});
    auto unsignedRun = o;
    unsignedRun.notice = [](const std::string&, std::function<void()>) {};
    check(unsignedRun);
    const std::size_t before = sent.exchange(0);
    // The package's own signature is good for the bytes sent in the last row.
    auto j = nlohmann::json::parse(signedManifest(newer, url, package));
    j["platforms"][Updater::platformKey]["signature"] = sign(r.body);
    site->answer(Site::manifestPath, {200, j.dump()});
    Seen seen = check(o);
    std::printf("  [ signed size %.2f MiB ] %s: %.2f MiB sent by the update host for an unsigned entry, %.2f MiB "
                "for the signed one\n",
                package.size() / double(mib), r.what, before / double(mib), sent / double(mib));
    EXPECT_EQ(seen.log, Lines{failed(newer)});
    EXPECT_EQ(seen.notices, Lines{});
    EXPECT_LT(sent, 8 * mib) << "the download went on past the signed size";
    EXPECT_EQ(workFolders(), std::vector<std::string>{}) << "written or extracted";
  }
}

// Once a signed entry came from the update server, an entry without one is refused, whatever
// else it holds; so is one whose signature does not hold. Nothing is fetched for either.
TEST_F(UpdateCheck, AStrippedEntryIsRefusedOnceOneWasSeen) {
  const std::string pkg = site->base() + "/paket.zip";
  const std::string good = "PK a package";
  site->answer("/paket.zip", {404, ""});
  // Before any was seen, an entry without a signature of its own is fetched as always.
  site->answer(Site::manifestPath, {200, manifest(newer, pkg, sign(good))});
  {
    Updater::History run;
    EXPECT_EQ(check(options(), &run).log, Lines{failed(newer)});
    EXPECT_EQ(site->hits("/paket.zip"), 1);
  }
  {
    Updater::History run;
    site->answer(Site::manifestPath, {200, signedManifest(newer, pkg, good)});
    EXPECT_EQ(check(options(), &run).log, Lines{failed(newer)});
    EXPECT_EQ(site->hits("/paket.zip"), 2);
  }
  const std::string stripped = "güncelleme " + newer + ": paket kaydı imzasız, bu sunucudan imzalısı gelmişti; atlandı";
  auto withoutEntry = nlohmann::json::parse(signedManifest(newer, pkg, good));
  withoutEntry["platforms"][Updater::platformKey].erase("entrySignature");
  auto otherKey = nlohmann::json::parse(signedManifest(newer, pkg, good, std::nullopt, "other.pem"));
  auto bigger = nlohmann::json::parse(signedManifest(newer, pkg, good));
  bigger["platforms"][Updater::platformKey]["size"] = good.size() + 1;
  // Signed, but for an empty package: a size of 0 would bound nothing.
  auto empty = nlohmann::json::parse(signedManifest(newer, pkg, good, 0));
  struct Row {
    const char* what;
    std::string manifest;
    Lines log;
  } rows[] = {
      {"the field stripped", withoutEntry.dump(), {stripped}},
      {"the original format", manifest(newer, pkg, sign(good)), {stripped}},
      {"signed by another key", otherKey.dump(), {failed(newer)}},
      {"a size it was not signed for", bigger.dump(), {failed(newer)}},
      {"an empty package", empty.dump(), {failed(newer)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    site->answer(Site::manifestPath, {200, r.manifest});
    Updater::History run;  // after a restart too
    EXPECT_EQ(check(options(), &run).log, r.log);
    EXPECT_EQ(check(options(), &run).log, Lines{}) << "logged again in the same run";
    EXPECT_EQ(site->hits("/paket.zip"), 2) << "fetched";
  }
  EXPECT_EQ(readAll(T::dir() + "/" + Updater::signedEntryFile), site->base() + "\n");
}

// A staged release reaches this terminal once the share in force covers its bucket; a halted one
// and one not yet in reach are only logged, once per version.
TEST_F(UpdateCheck, AStagedReleaseWaitsForItsShare) {
  const std::string pkg = site->base() + "/paket.zip";
  // A terminal whose bucket has shares below it: bucket 0 has none (share 0 halts a release,
  // ramp or not), so a random id would make this test fail once in a hundred runs.
  std::string id;
  int b = -1;
  for (int n = 0; b < 10 || b > 89; ++n) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", n);
    id = hex;
    b = Updater::bucket(id, newer);
  }
  std::ofstream(T::dir() + "/" + Updater::idFile) << id << "\n";
  ASSERT_EQ(Updater::terminalId(), id);
  const std::string waiting = "güncelleme " + newer + ": aşamalı dağıtımda sıra henüz gelmedi";
  auto staged = [&](const std::string& rollout) {
    std::string m = manifest(newer, pkg, "c2ln");
    if (!rollout.empty()) m.insert(1, R"("rollout":)" + rollout + ",");
    site->answer(Site::manifestPath, {200, m});
  };
  struct Step {
    std::string rollout;  // empty: none
    bool takes;           // the package is asked for (and not to be had: nothing is announced)
    Lines log;
  };
  const std::string out = R"({"share":)" + std::to_string(b) + "}";
  const std::string in = R"({"share":)" + std::to_string(b + 1) + "}";
  // A ramp that began long ago has reached everyone; one that starts later holds the share.
  const std::string ramped = R"({"share":)" + std::to_string(b) + R"(,"start":1000,"days":7})";
  const std::string later = R"({"share":)" + std::to_string(b) + R"(,"start":99999999999,"days":7})";
  const std::vector<Step> steps = {
      {out, false, {waiting}},
      {out, false, {}},  // once per version
      {R"({"share":0})", false, {}},
      {later, false, {}},
      {in, true, {failed(newer)}},
      {R"({"share":0})", false, {}},
      {ramped, true, {}},
      {"", true, {}},
  };
  Updater::History history;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    staged(steps[i].rollout);
    const int before = site->hits("/paket.zip");
    Seen seen = check(options(), &history);
    EXPECT_EQ(site->hits("/paket.zip") - before, steps[i].takes ? 1 : 0) << "step " << i;
    EXPECT_EQ(seen.notices, Lines{}) << "step " << i;
    EXPECT_EQ(seen.log, steps[i].log) << "step " << i;
  }
  EXPECT_EQ(Updater::terminalId(), id);
}

// The rollback the installer noted is logged and told to the update server with one plain GET that
// names only the version and the platform; a 404 is fine, and it is sent once.
TEST_F(UpdateCheck, ARollbackIsReportedOnceWithAPlainGet) {
  const std::string note = T::dir() + "/" + Updater::rolledBackFile;
  const std::string report = "/orbeno-terminal/rapor/geri-alindi";
  std::ofstream(note) << newer << "\n";
  LogTail tail;
  Updater::tellRollback(options());
  Updater::tellRollback(options());
  EXPECT_EQ(tail.lines(), Lines{"güncelleme " + newer + " başlamadı, önceki sürüme geri dönüldü"});
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(site->targets(), Lines{report + "?v=" + newer + "&p=" + Updater::platformKey});

  // An unreachable server costs nothing but the report.
  std::ofstream(note) << newer << "\n";
  Updater::Options o = options();
  lvtest::Refused refused;
  o.base = "https://127.0.0.1:" + std::to_string(refused.port());
  Updater::tellRollback(o);
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(site->hits(report), 1);
}

// Bodies past their limit are failed downloads; up to it they count.
TEST_F(UpdateCheck, BodiesPastTheirLimit) {
  // The manifest's limit is the real one, 1 MiB.
  const std::string small = R"({"version":")" + newer + R"("})";
  for (const auto extra : {0, 1}) {
    site->reset();
    site->answer(Site::manifestPath, {200, small + std::string(Updater::manifestMax - small.size() + extra, ' ')});
    EXPECT_EQ(check(options()).log, extra ? Lines{offline()} : Lines{noEntry(newer)}) << "extra " << extra;
  }
  // The package's, shortened for the test.
  const std::string package(4096, 'P');
  for (const auto extra : {0, 1}) {
    site->reset();
    site->answer(Site::manifestPath, {200, manifest(newer, site->base() + "/paket.zip", sign(package))});
    site->answer("/paket.zip", {200, package});
    auto o = options();
    o.packageMax = package.size() - extra;
    Seen seen = check(o);
    EXPECT_EQ(seen.notices, Lines{});
    ASSERT_EQ(seen.log.size(), 1u);
    if (extra)
      EXPECT_EQ(seen.log[0], failed(newer));
    else  // downloaded and verified; not a zip, so the extraction fails
      EXPECT_EQ(seen.log[0].rfind("güncelleme kurulamadı: ", 0), 0u) << seen.log[0];
    for (auto& w : workFolders()) fs::remove_all(w);
  }
}

// Redirects may lead to https only.
TEST_F(UpdateCheck, RedirectsToHttpAreNotFollowed) {
  lvtest::Server plain;
  plain.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"99.0.1"})", "application/json");
  });
  plain.start();
  site->answer(Site::manifestPath, {302, "", "http://" + plain.at() + "/latest.json"});
  EXPECT_EQ(check(options()).log, Lines{offline()});
  site->answer(Site::manifestPath, {302, "", "/elsewhere.json"});
  site->answer("/elsewhere.json", {200, R"({"version":")" + newer + R"("})"});
  EXPECT_EQ(check(options()).log, Lines{noEntry(newer)});
}

// The time-out counts only time without progress: a download that keeps moving goes on past it,
// one that stalls, or a server that never answers, fails after it. Shortened to 2 s here.
TEST(UpdateGet, TimeOutWithoutProgress) {
  lvtest::Pki pki;
  // Before the server: its handlers may still be pausing when the test ends, until it stops.
  std::atomic<bool> stop{false};
  auto pause = [&](Clock::duration d) {
    for (auto end = Clock::now() + d; Clock::now() < end && !stop;) std::this_thread::sleep_for(20ms);
  };
  lvtest::Server server(pki.certFile, pki.keyFile);
  // 13 bytes, one each half second: 6 s in all, three times the limit.
  server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&, n = 0](size_t, httplib::DataSink& sink) mutable {
      if (n == 13 || stop) {
        sink.done();
        return true;
      }
      if (n++) pause(500ms);
      return sink.write("x", 1);
    });
  });
  // A few bytes, then nothing for 20 s.
  server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&, n = 0](size_t, httplib::DataSink& sink) mutable {
      if (n++) {
        pause(20s);
        sink.done();
        return true;
      }
      return sink.write("xyz", 3);
    });
  });
  server.start();
  lvtest::Silent silent;
  struct Row {
    const char* what;
    std::string url;
    std::optional<std::string> body;
  } rows[] = {
      {"slow but steady", "https://localhost:" + std::to_string(server.port()) + "/slow", std::string(13, 'x')},
      {"stalls after three bytes", "https://localhost:" + std::to_string(server.port()) + "/stall", std::nullopt},
      {"never answers", "https://127.0.0.1:" + std::to_string(silent.port()) + "/x", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto t0 = Clock::now();
    auto body = Updater::get(r.url, pki.caFile, Updater::manifestMax, 2);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  [ time-out 2 s ] %s: %s after %.1f s\n", r.what, body ? "kept" : "failed", s);
    EXPECT_EQ(body, r.body) << r.what;
    if (!r.body) {
      EXPECT_LT(s, 15) << r.what << ": not ended by the time-out";
    }
  }
  stop = true;
}

// A figure of this process's /proc/self/status in KiB (VmRSS:, VmHWM:), or -1.
static long statusKib(const char* key) {
  std::istringstream in(readAll("/proc/self/status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(std::strlen(key)));
  return -1L;
}

// Memory of a download that is refused past its limit, measured in a fresh process: its peak
// above the floor it had before the download, against a download of exactly the limit.
TEST(UpdateGet, PeakMemoryOfABoundedDownload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the top in a fresh process: it takes the parent's file.
  lvtest::TempDir out;
  ::setenv("LV_TEST_PEAK_FILE", out.file("figures").c_str(), 0);
  const std::string figures = std::getenv("LV_TEST_PEAK_FILE");
  auto child = [&] {
    constexpr size_t mib = 1024 * 1024, limit = 64 * mib;
    lvtest::Server server;
    auto serve = [](size_t total, bool chunked) {
      return [total, chunked](const httplib::Request&, httplib::Response& res) {
        static const std::string block(256 * 1024, 'P');
        auto provide = [total](size_t offset, httplib::DataSink& sink) {
          if (offset >= total) {
            sink.done();
            return true;
          }
          return sink.write(block.data(), std::min(block.size(), total - offset));
        };
        if (chunked)
          res.set_chunked_content_provider("application/zip", [provide, total, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            const size_t before = sent;
            sent += std::min(block.size(), sent < total ? total - sent : 0);
            return provide(before, sink);
          });
        else
          res.set_content_provider(total, "application/zip",
                                   [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
      };
    };
    server.routes().Get("/limit", serve(limit, false));
    server.routes().Get("/big", serve(4 * limit, false));
    server.routes().Get("/big-chunked", serve(4 * limit, true));
    server.start();
    std::ofstream f(figures);
    for (const char* path : {"/limit", "/big", "/big-chunked"}) {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
      const long floor = statusKib("VmRSS:");
      auto body = Updater::get("http://" + server.at() + path, {}, limit, 600);
      const long peak = statusKib("VmHWM:");
      f << path << " " << (body ? "kept" : "refused") << " " << (peak - floor) / 1024.0 << "\n";
    }
    f.close();
    std::fprintf(stderr, "measured");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "measured");
  ::unsetenv("LV_TEST_PEAK_FILE");
  const std::string text = readAll(figures);
  std::printf("  peak memory above the floor, limit 64 MiB (path, outcome, MiB):\n%s", text.c_str());
  std::istringstream in(text);
  std::string path, outcome;
  double mib = 0;
  std::map<std::string, std::pair<std::string, double>> got;
  while (in >> path >> outcome >> mib) got[path] = {outcome, mib};
  EXPECT_EQ(got["/limit"].first, "kept");
  EXPECT_EQ(got["/big"].first, "refused");
  EXPECT_EQ(got["/big-chunked"].first, "refused");
#if defined(LV_ASAN) || defined(LV_TSAN)
  // The sanitizers' own memory counts here: AddressSanitizer keeps freed blocks in quarantine
  // (the buffers that the server in this same process frees for every chunk it sends stay
  // resident), ThreadSanitizer shadows every byte the download touches several times over.
  std::printf("  (sanitizer build: the bounds are checked in the plain build)\n");
#else
  // Never much more than the limit in memory, whether the server names the length or not.
  EXPECT_LT(got["/big"].second, 80) << text;
  EXPECT_LT(got["/big-chunked"].second, 80) << text;
#endif
}

// Peak memory of a 256 MiB package, measured in a fresh process above the floor it had before
// each download: held in memory whole, as get() holds a manifest (the package's way before it went
// to disk), against streamed to the work folder and hashed on the way, with a 1 KiB package as the
// baseline of the same run.
TEST(UpdateGet, PeakMemoryOfAPackageDownload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lvtest::TempDir out;
  ::setenv("LV_TEST_PEAK_FILE", out.file("figures").c_str(), 0);
  const std::string figures = std::getenv("LV_TEST_PEAK_FILE");
  constexpr size_t mib = 1024 * 1024, big = 256 * mib;
  auto child = [&] {
    lvtest::Server server;
    auto serve = [](size_t total) {
      return [total](const httplib::Request&, httplib::Response& res) {
        static const std::string block(256 * 1024, 'P');
        res.set_content_provider(total, "application/zip", [total](size_t offset, size_t, httplib::DataSink& sink) {
          return sink.write(block.data(), std::min(block.size(), total - offset));
        });
      };
    };
    server.routes().Get("/small", serve(1024));
    server.routes().Get("/big", serve(big));
    server.start();
    std::ofstream f(figures);
    struct Way {
      const char* name;
      const char* path;
      bool toDisk;
    } ways[] = {{"streamed-1KiB", "/small", true}, {"in-memory-256MiB", "/big", false}, {"streamed-256MiB", "/big", true}};
    for (const auto& w : ways) {
      const std::string url = "http://" + server.at() + w.path;
      Updater::Work work;
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
      const long floor = statusKib("VmRSS:");
      size_t size = 0;
      bool sound = false;
      long peak = 0;
      if (w.toDisk) {
        auto got = Updater::download(url, work.package(), {}, 2 * big, 600);
        peak = statusKib("VmHWM:");
        // The digest is of exactly the bytes on disk (read whole only now, after the figure).
        size = got.size;
        sound = got.cause == Updater::Cause::none && got.digest == Updater::sha256(readAll(work.package()));
      } else {
        auto body = Updater::get(url, {}, 2 * big, 600);
        peak = statusKib("VmHWM:");
        size = body ? body->size() : 0;
        sound = body.has_value();
      }
      f << w.name << " " << size << " " << (sound ? "sound" : "broken") << " " << (peak - floor) / 1024.0 << "\n";
    }
    f.close();
    std::fprintf(stderr, "measured");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "measured");
  ::unsetenv("LV_TEST_PEAK_FILE");
  std::istringstream in(readAll(figures));
  std::map<std::string, double> peak;
  std::string name, state;
  size_t size = 0;
  double m = 0;
  while (in >> name >> size >> state >> m) {
    peak[name] = m;
    EXPECT_EQ(state, "sound") << name;
    EXPECT_EQ(size, name.ends_with("1KiB") ? 1024 : big) << name;
  }
  ASSERT_EQ(peak.size(), 3u) << readAll(figures);
  std::printf("  peak memory above the floor before the download (MiB), and against the 256 MiB package:\n");
  for (const char* n : {"streamed-1KiB", "in-memory-256MiB", "streamed-256MiB"})
    std::printf("  %-18s %8.1f MiB  %6.3fx\n", n, peak[n], peak[n] / 256.0);
#if defined(LV_ASAN) || defined(LV_TSAN)
  std::printf("  (sanitizer build: the bounds are checked in the plain build)\n");
#else
  // A few buffers, whatever the package's size: within a few MiB of the 1 KiB download.
  EXPECT_LT(peak["streamed-256MiB"], peak["streamed-1KiB"] + 4) << readAll(figures);
  EXPECT_GT(peak["in-memory-256MiB"], 200) << "the baseline did not hold the package";
#endif
}

}  // namespace
