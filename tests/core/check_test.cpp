#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "core/check.h"
#include "core/sanitizers.h"
#include "settings.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using Text = std::optional<std::string>;

const Text ok = std::nullopt;
const Text registerUnreachable =
    "Kasaya bağlanılamadı. Kasa açık mı, kasada 'Garson ve reyon cihazlarının bağlanmasına izin ver' seçili mi?";
const Text cloudUnreachable = "Sunucuya bağlanılamadı, adresi ve internet bağlantısını kontrol edin.";
const Text registerNotFound = "Bu adreste Orbeno Kasa bulunamadı.";
const Text cloudNotFound = "Sunucuya ulaşıldı ama Lumavesta bulunamadı.";

std::string show(const Text& t) { return t ? *t : "(success)"; }

// Runs the default main context, as the terminal's loop does, until done() or the limit.
void iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
}

// What one check did with its callback.
struct Seen {
  std::atomic<bool> returned{false};
  std::atomic<bool> inside{false};   // called before check() returned
  std::atomic<bool> offMain{false};  // called on another thread or outside the default context
  std::vector<Text> calls;
  std::chrono::steady_clock::duration took{};
};

std::shared_ptr<Seen> start(const std::string& address, const std::string& caFile = {}) {
  auto seen = std::make_shared<Seen>();
  const auto mainThread = std::this_thread::get_id();
  const auto t0 = std::chrono::steady_clock::now();
  T::check(
      address,
      [seen, mainThread, t0](Text t) {
        if (!seen->returned) seen->inside = true;
        if (std::this_thread::get_id() != mainThread || !g_main_context_is_owner(g_main_context_default()))
          seen->offMain = true;
        seen->took = std::chrono::steady_clock::now() - t0;
        seen->calls.push_back(std::move(t));
      },
      caFile);
  seen->returned = true;
  return seen;
}

// Waits for the callback, then a little longer so that a second call would show.
std::shared_ptr<Seen> runCheck(const std::string& address, const std::string& caFile = {}) {
  auto seen = start(address, caFile);
  iterateUntil([&] { return !seen->calls.empty(); }, 15s);
  iterateUntil([] { return false; }, 30ms);
  return seen;
}

// The callback's contract, for every outcome.
void expectOneCallOnMain(const Seen& s, const std::string& what) {
  EXPECT_EQ(s.calls.size(), 1u) << what;
  EXPECT_FALSE(s.inside) << what;
  EXPECT_FALSE(s.offMain) << what;
}

// A register on plain HTTP and a cloud tenant on HTTPS, each answering its login page with
// whatever status the row asks for; 301 and 302 lead on to a page that answers 200.
struct Check : testing::Test {
  static void SetUpTestSuite() {
    pki = new lvtest::Pki();
    kasa = new lvtest::Server();
    cloud = new lvtest::Server(pki->certFile, pki->keyFile);
    serve(*kasa, "/public/pos/login.php");
    serve(*cloud, "/public/garson/login.php");
  }
  static void TearDownTestSuite() {
    delete kasa;
    delete cloud;
    delete pki;
  }
  static void serve(lvtest::Server& s, const std::string& path) {
    s.routes().Get(path, [](const httplib::Request&, httplib::Response& res) {
      const int st = status;
      if (st == 301 || st == 302)
        res.set_redirect("/landing", st);
      else
        res.status = st;
    });
    s.routes().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html></html>", "text/html");
    });
    s.start();
  }
  static inline std::atomic<int> status{200};
  static inline lvtest::Pki* pki = nullptr;
  static inline lvtest::Server* kasa = nullptr;
  static inline lvtest::Server* cloud = nullptr;
};

TEST_F(Check, StatusesOfBothKinds) {
  struct Row {
    bool lan;
    int status;
    Text expected;
  } rows[] = {
      {true, 200, ok},           {true, 204, ok},           {true, 301, ok},           {true, 302, ok},
      {true, 399, ok},           {true, 400, registerNotFound}, {true, 404, registerNotFound}, {true, 500, registerNotFound},
      {false, 200, ok},          {false, 302, ok},          {false, 399, ok},          {false, 400, cloudNotFound},
      {false, 404, cloudNotFound}, {false, 500, cloudNotFound},
  };
  for (auto& r : rows) {
    status = r.status;
    // A LAN address goes over http; a name (here one without a dot) over https.
    const std::string address = r.lan ? kasa->at() : cloud->at("localhost");
    const std::string what = address + " answering " + std::to_string(r.status);
    auto seen = runCheck(address, r.lan ? "" : pki->caFile);
    expectOneCallOnMain(*seen, what);
    if (!seen->calls.empty()) {
      EXPECT_EQ(seen->calls[0], r.expected) << what << ": " << show(seen->calls[0]);
    }
  }
  status = 200;
}

TEST_F(Check, UnreachableServersAndBadAddresses) {
  lvtest::Refused refused;
  lvtest::Server stranger(pki->strangerCert, pki->strangerKey);
  stranger.routes().Get("/public/garson/login.php", [](const httplib::Request&, httplib::Response&) {});
  stranger.start();
  const std::string port = std::to_string(refused.port());
  struct Row {
    std::string address, caFile;
    Text expected;
  } rows[] = {
      {"127.0.0.1:" + port, "", registerUnreachable},                      // nothing listens
      {"localhost:" + port, pki->caFile, cloudUnreachable},            // nothing listens
      {stranger.at("localhost"), pki->caFile, cloudUnreachable},       // certificate the CA never signed
      {cloud->at("localhost"), "", cloudUnreachable},                  // the system store does not know the CA
      {cloud->at("other.localhost"), pki->caFile, cloudUnreachable},   // name not in the certificate
      {kasa->at("localhost"), pki->caFile, cloudUnreachable},          // a name means https; this one speaks http
      {"ka sa.localhost", "", cloudUnreachable},                       // a space: no URL at all
      {"12:99999", "", registerUnreachable},                               // port out of range: no URL
      {":", "", registerUnreachable},                                      // no host
      {"", "", cloudUnreachable},
  };
  for (auto& r : rows) {
    auto seen = runCheck(r.address, r.caFile);
    expectOneCallOnMain(*seen, r.address);
    if (!seen->calls.empty()) {
      EXPECT_EQ(seen->calls[0], r.expected) << r.address << ": " << show(seen->calls[0]);
    }
  }
}

TEST_F(Check, ChecksSideBySideEachCallBackOnce) {
  lvtest::Refused refused;
  status = 200;
  auto a = start(kasa->at());
  auto b = start("127.0.0.1:" + std::to_string(refused.port()));
  auto c = start("ka sa.localhost");
  iterateUntil([&] { return !a->calls.empty() && !b->calls.empty() && !c->calls.empty(); }, 15s);
  iterateUntil([] { return false; }, 30ms);
  expectOneCallOnMain(*a, "a");
  expectOneCallOnMain(*b, "b");
  expectOneCallOnMain(*c, "c");
  EXPECT_EQ(a->calls, std::vector<Text>{ok});
  EXPECT_EQ(b->calls, std::vector<Text>{registerUnreachable});
  EXPECT_EQ(c->calls, std::vector<Text>{cloudUnreachable});
}

// A register that takes the connection and never answers: the check gives up at 8 s. The
// caller's thread never waits for it: check() returns at once, and checks started after it end
// while it is still pending.
TEST(CheckSlow, SilentServerEndsAtTheTimeOutWithoutHoldingOthers) {
  lvtest::Silent silent;
  lvtest::Refused refused;
  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response&) {});
  kasa.start();

  const auto t0 = std::chrono::steady_clock::now();
  auto slow = start("127.0.0.1:" + std::to_string(silent.port()));
  const auto call = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(call, 2s) << "check() waited for the server";
  auto a = start(kasa.at());
  auto b = start("127.0.0.1:" + std::to_string(refused.port()));
  iterateUntil([&] { return !a->calls.empty() && !b->calls.empty(); }, 15s);
  EXPECT_TRUE(slow->calls.empty()) << "the silent server's check ended before the others";
  EXPECT_EQ(a->calls, std::vector<Text>{ok});
  EXPECT_EQ(b->calls, std::vector<Text>{registerUnreachable});
  EXPECT_LT(a->took, 7s) << "a check waited for the silent server's";
  EXPECT_LT(b->took, 7s) << "a check waited for the silent server's";

  iterateUntil([&] { return !slow->calls.empty(); }, 15s);
  iterateUntil([] { return false; }, 30ms);
  expectOneCallOnMain(*slow, "silent");
  expectOneCallOnMain(*a, "a");
  expectOneCallOnMain(*b, "b");
  ASSERT_FALSE(slow->calls.empty());
  EXPECT_EQ(slow->calls[0], registerUnreachable);
  EXPECT_GE(slow->took, 7900ms);
  EXPECT_LT(slow->took, 12s);
}

// Peak resident memory of this process, in KiB, since the last reset (VmHWM).
long peakKib(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

// Long answers are read to their end but kept only up to 64 KiB: a whole one is judged by its
// status; one cut off after 1 MiB, length announced or chunked, is the transport error whatever
// its status; one that streams without end meets the check's 8 s time-out. Memory stays bounded
// whichever way, while the server gets rid of hundreds of megabytes.
TEST(CheckSlow, LongBodies) {
  constexpr std::size_t mib = 1 << 20;
  enum class Way { whole, cut, cutChunked, endless };
  struct Row {
    const char* what;
    int status;
    Way way;
    Text expected;
  } rows[] = {
      {"16 MiB, whole", 200, Way::whole, ok},
      {"16 MiB, whole, 404", 404, Way::whole, registerNotFound},
      {"2 MiB announced, cut after 1 MiB", 200, Way::cut, registerUnreachable},
      {"2 MiB announced, cut after 1 MiB, 404", 404, Way::cut, registerUnreachable},
      {"chunked, cut after 1 MiB", 200, Way::cutChunked, registerUnreachable},
      {"chunked without end", 200, Way::endless, registerUnreachable},
  };
  for (auto& r : rows) {
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> stop{false};
    // Used by the providers after the handler has returned: it lives as long as the server.
    auto write = [&sent](httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      sent += chunk.size();
      return true;
    };
    lvtest::Server server;
    server.routes().Get("/public/pos/login.php", [&](const httplib::Request&, httplib::Response& res) {
      res.status = r.status;
      switch (r.way) {
        case Way::whole:
          res.set_content_provider(16 * mib, "text/html", [&](size_t offset, size_t, httplib::DataSink& sink) {
            return offset < 16 * mib && write(sink);
          });
          break;
        case Way::cut:
          res.set_content_provider(2 * mib, "text/html", [&](size_t offset, size_t, httplib::DataSink& sink) {
            return offset < mib && write(sink);
          });
          break;
        case Way::cutChunked:
          res.set_chunked_content_provider("text/html", [&](size_t offset, httplib::DataSink& sink) {
            return offset < mib && write(sink);
          });
          break;
        case Way::endless:
          // About 64 MiB a second, so that the test does not take both cores for 8 s.
          res.set_chunked_content_provider("text/html", [&](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(1ms);
            return !stop && write(sink);
          });
          break;
      }
    });
    server.start();
    const long floor = peakKib(true);
    auto seen = runCheck(server.at());
    const long peak = peakKib(false);
    stop = true;
    expectOneCallOnMain(*seen, r.what);
    ASSERT_FALSE(seen->calls.empty()) << r.what;
    EXPECT_EQ(seen->calls[0], r.expected) << r.what << ": " << show(seen->calls[0]);
    const double took = std::chrono::duration<double>(seen->took).count();
    if (r.way == Way::endless) {
      EXPECT_GE(took, 7.9) << r.what;
      EXPECT_LT(took, 12) << r.what;
    }
    const char* outcome = !seen->calls[0] ? "passes" : seen->calls[0] == registerNotFound ? "not found" : "cannot reach";
    std::printf("  %-40s %-12s after %5.2f s; %7.1f MiB sent, peak memory %+.1f MiB\n", r.what, outcome, took,
                sent / double(mib), (peak - floor) / 1024.0);
#if !defined(LV_ASAN) && !defined(LV_TSAN)
    // The sanitizers keep and shadow what the server in this process sends; checked in plain builds.
    EXPECT_LT(peak - floor, 16 * 1024) << r.what << ": " << sent / mib << " MiB sent";
#endif
  }
}

// lumavesta-tool check: the same check from the command line, normalising as the page does.
TEST(CheckTool, OutputAndExitStatus) {
  lvtest::Pki pki;
  lvtest::Server kasa, tenant(pki.certFile, pki.keyFile);
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response&) {});
  tenant.routes().Get("/public/garson/login.php", [](const httplib::Request&, httplib::Response&) {});
  kasa.start();
  tenant.start();
  lvtest::Refused refused;
  const std::string tool = lvtest::toolPath();
  const std::string firma = tenant.at("firma.localhost");  // has a dot: no cloud domain appended
  const std::string dead = "127.0.0.1:" + std::to_string(refused.port());
  const std::string empty =
      std::string("Adres gerekli: kasa için 192.168.1.10:8095, bulut için firma.") + settings::cloudDomain;

  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string out;
  } rows[] = {
      {{"--json", kasa.at()}, 0, R"({"address":")" + kasa.at() + R"(","ok":true,"message":null})"},
      {{"--json", " HTTP://" + kasa.at() + "/public/x"}, 0,
       R"({"address":")" + kasa.at() + R"(","ok":true,"message":null})"},
      {{"--json", dead}, 1, R"({"address":")" + dead + R"(","ok":false,"message":")" + *registerUnreachable + "\"}"},
      {{"--json", "--ca", pki.caFile, firma}, 0, R"({"address":")" + firma + R"(","ok":true,"message":null})"},
      {{"--json", "https://" + firma}, 1,
       R"({"address":")" + firma + R"(","ok":false,"message":")" + *cloudUnreachable + "\"}"},
      {{"--json", " / "}, 1, R"({"address":"","ok":false,"message":")" + empty + "\"}"},
      {{kasa.at()}, 0, "address: " + kasa.at() + "\nresult:  ok"},
      {{dead}, 1, "address: " + dead + "\nresult:  " + *registerUnreachable},
      {{""}, 1, "address: (empty)\nresult:  " + empty},
      {{}, 2, ""},
      {{"a", "b"}, 2, ""},
      {{"--ca"}, 2, ""},
      {{"--json", "--bogus", "x"}, 2, ""},
      {{"--ca", pki.dir.file("missing.pem"), kasa.at()}, 2, ""},
  };
  for (auto& r : rows) {
    std::vector<std::string> argv = {tool, "check"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::string what;
    for (auto& a : r.args) what += "[" + a + "] ";
    auto ran = lvtest::run(argv);
    EXPECT_EQ(ran.exit, r.exit) << what << ran.err;
    if (r.exit == 2) {
      EXPECT_NE(ran.err.find("usage: lumavesta-tool check"), std::string::npos) << what;
    } else {
      EXPECT_EQ(ran.out, r.out + "\n") << what;
    }
  }
}

}  // namespace
