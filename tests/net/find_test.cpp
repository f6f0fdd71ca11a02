// Register discovery against real registers (kasa-sim) in the namespaces of scripts/netns:
// real broadcasts over veth pairs and bridges, real replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/discovery.h"
#include "core/files.h"
#include "tests/net/sim.h"

namespace {

using nettest::host;
using nettest::Sim;
using Kasas = std::vector<T::Kasa>;

const std::string everyone = "255.255.255.255";

// The message of the log's last line, without its time stamp.
std::string lastLog() {
  std::ifstream in(T::logPath());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  auto cut = last.find("] ");
  return cut == std::string::npos ? last : last.substr(cut + 2);
}

TEST(FindKasa, NothingAnswers) {
  const auto start = std::chrono::steady_clock::now();
  const Kasas found = T::findKasa();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(found.empty());
  EXPECT_GE(took.count(), 1.5) << "the window must not be cut short";
  EXPECT_EQ(lastLog(), "kasa arama: 0 kasa bulundu");
}

TEST(FindKasa, ProbesEveryBroadcastAddressTwiceAndListsEachRegisterOnce) {
  Sim a(host(1), {"--name", "Kasa 1"});
  Sim b(host(2), {"--name", "Kasa 2"});
  Kasas found = T::findKasa();
  std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.name < y.name; });
  EXPECT_EQ(found, (Kasas{{"Kasa 1", a.ip(), 8095}, {"Kasa 2", b.ip(), 8095}}));
  EXPECT_EQ(lastLog(), "kasa arama: 2 kasa bulundu");

  // Host 1 shares subnet 1 with the default route, so it hears the limited broadcast too;
  // host 2 hears only its own subnet's broadcast. Two passes, in the same order each time.
  const std::string net1 = nettest::env("LV_BCAST_1"), net2 = nettest::env("LV_BCAST_2");
  EXPECT_EQ(a.probesTo(), (std::vector<std::string>{everyone, net1, everyone, net1}));
  EXPECT_EQ(b.probesTo(), (std::vector<std::string>{net2, net2}));
}

TEST(FindKasa, ListsRegistersInTheOrderTheirAnswersArrive) {
  struct Row {
    int delay1, delay2;
    std::vector<std::string> names;
  } rows[] = {{0, 400, {"Kasa 1", "Kasa 2"}}, {400, 0, {"Kasa 2", "Kasa 1"}}};
  for (auto& r : rows) {
    Sim one(host(1), {"--name", "Kasa 1", "--delay", std::to_string(r.delay1)});
    Sim two(host(2), {"--name", "Kasa 2", "--delay", std::to_string(r.delay2)});
    std::vector<std::string> names;
    for (auto& k : T::findKasa()) names.push_back(k.name);
    EXPECT_EQ(names, r.names) << "delays " << r.delay1 << " and " << r.delay2 << " ms";
  }
}

// Each row is one register on its own host, all answering the same search.
TEST(FindKasa, ReadsEachRegistersFirstReply) {
  const std::string pad(1100, ' ');
  struct Row {
    std::string what;
    std::vector<std::string> args;
    std::optional<T::Kasa> kasa;  // an empty ip stands for the host's own address
  } rows[] = {
      {"only app", {"--raw", R"({"app":"orbeno-kasa"})"}, T::Kasa{"Orbeno Kasa", "", 8095}},
      {"ip empty", {"--name", "Kasa ip boş", "--ip", ""}, T::Kasa{"Kasa ip boş", "", 8095}},
      {"ip set", {"--name", "Kasa ip", "--ip", "10.77.9.9"}, T::Kasa{"Kasa ip", "10.77.9.9", 8095}},
      {"port as text", {"--raw", R"({"app":"orbeno-kasa","name":"Kasa metin","port":"9000"})"},
       T::Kasa{"Kasa metin", "", 8095}},
      {"port as number", {"--name", "Kasa 9000", "--port", "9000"}, T::Kasa{"Kasa 9000", "", 9000}},
      {"Turkish name", {"--name", "Kasa Çağ Şişli"}, T::Kasa{"Kasa Çağ Şişli", "", 8095}},
      {"app in other case", {"--raw", R"({"app":"Orbeno-kasa"})"}, std::nullopt},
      {"app with a trailing blank", {"--raw", R"({"app":"orbeno-kasa "})"}, std::nullopt},
      {"array", {"--raw", R"([{"app":"orbeno-kasa"}])"}, std::nullopt},
      {"junk, then a valid reply", {"--before", "kasa burada", "--name", "Kasa geç"}, std::nullopt},
      {"over 1024 bytes, cut inside", {"--raw", R"({"app":"orbeno-kasa","name":")" + std::string(1100, 'x') + "\"}"},
       std::nullopt},
      {"over 1024 bytes, whole before", {"--raw", R"({"app":"orbeno-kasa","name":"Kasa uzun"})" + pad},
       T::Kasa{"Kasa uzun", "", 8095}},
      {"not UTF-8", {"--raw", "{\"app\":\"orbeno-kasa\",\"name\":\"Kasa \xfe\xff\"}"}, std::nullopt},
      // A host that shows one address and would connect to another, or names no TCP port.
      {"ip a vendor-looking name", {"--name", "Kasa", "--ip", "firma.orbeno.cloud@evil.example"}, std::nullopt},
      {"port 0", {"--name", "Kasa port 0", "--port", "0"}, std::nullopt},
      {"port past 65535", {"--name", "Kasa port büyük", "--port", "70000"}, std::nullopt},
  };
  const int n = static_cast<int>(std::size(rows));
  ASSERT_GE(nettest::hosts(), n) << "run with scripts/netns --registers " << n << " or more";

  std::vector<std::unique_ptr<Sim>> sims;
  for (int i = 0; i < n; ++i) sims.push_back(std::make_unique<Sim>(host(i + 1), rows[i].args));
  const Kasas found = T::findKasa();

  size_t listed = 0;
  for (int i = 0; i < n; ++i) {
    const Row& r = rows[i];
    const std::string own = sims[i]->ip();
    EXPECT_FALSE(sims[i]->probesTo().empty()) << r.what << ": no probe reached the register";
    if (r.kasa) {
      T::Kasa want = *r.kasa;
      if (want.ip.empty()) want.ip = own;
      EXPECT_EQ(std::count(found.begin(), found.end(), want), 1) << r.what;
      ++listed;
    } else {
      EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](auto& k) { return k.ip == own; }), 0) << r.what;
    }
  }
  EXPECT_EQ(found.size(), listed);
  EXPECT_EQ(lastLog(), "kasa arama: " + std::to_string(listed) + " kasa bulundu");
}

// Any host on the network can answer, from as many addresses as it likes: here one register
// host answers every search from 300 addresses of its own at once.
class Flood {
 public:
  Flood(const nettest::Host& h, int senders) {
    // The extra addresses sit on the host's interface; replies from them reach the terminal
    // like any other, and they go with the namespace at the end of the run.
    lvtest::TempDir tmp;
    std::ofstream batch(tmp.file("addresses"));
    for (int i = 0; i < senders; ++i) {
      std::string a = "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      batch << "addr add " << a << "/32 dev eth0\n";
      addresses_.push_back(a);
    }
    batch.close();
    auto r = lvtest::run({"ip", "-n", h.ns, "-batch", tmp.file("addresses")});
    if (r.exit != 0) throw std::runtime_error("cannot add addresses: " + r.err);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns = h.ns, &ready] { serve(ns, ready); });
    const std::string problem = started.get();
    if (!problem.empty()) {
      thread_.join();
      throw std::runtime_error(problem);
    }
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int repliesSent() const { return sent_; }

 private:
  // Runs in the register host's network namespace (a thread's own to enter).
  void serve(const std::string& ns, std::promise<std::string>& ready) {
    io::Fd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd || ::setns(nsFd.get(), CLONE_NEWNET) != 0) return ready.set_value("cannot enter " + ns);
    io::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8096);
    timeval wait{0, 100000};
    ::setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return ready.set_value("cannot listen for probes");
    std::vector<io::Fd> from;
    for (auto& a : addresses_) {
      io::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in own{};
      own.sin_family = AF_INET;
      ::inet_pton(AF_INET, a.c_str(), &own.sin_addr);
      if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
        return ready.set_value("cannot bind " + a);
      from.push_back(std::move(fd));
    }
    ready.set_value("");
    std::set<std::pair<std::uint32_t, std::uint16_t>> answered;  // one answer per search
    const std::string reply = R"({"app":"orbeno-kasa","name":"Sel"})";
    while (!stop_) {
      char buf[64];
      sockaddr_in src{};
      socklen_t len = sizeof src;
      if (::recvfrom(probe.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len) <= 0) continue;
      if (!answered.insert({src.sin_addr.s_addr, src.sin_port}).second) continue;
      for (size_t i = 0; i < from.size(); ++i) {
        ::sendto(from[i].get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&src), sizeof src);
        ++sent_;
        // Paced a little, so the terminal's receive buffer holds them all.
        if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  std::vector<std::string> addresses_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
};

TEST(FindKasa, AFloodOfSendersListsAtMost256) {
  Flood flood(host(1), 300);
  const Kasas found = T::findKasa();
  EXPECT_EQ(flood.repliesSent(), 300);
  EXPECT_EQ(found.size(), 256u);
  std::set<std::string> ips;
  for (auto& k : found) ips.insert(k.ip);
  EXPECT_EQ(ips.size(), found.size()) << "a sender was listed twice";
  EXPECT_EQ(lastLog(), "kasa arama: 256 kasa bulundu");
}

TEST(FindKasa, SearchesSideBySideEachGetTheirOwnAnswers) {
  Sim a(host(1), {"--name", "Kasa 1"});
  Kasas other;
  std::thread t([&] { other = T::findKasa(); });
  const Kasas mine = T::findKasa();
  t.join();
  const Kasas want{{"Kasa 1", a.ip(), 8095}};
  EXPECT_EQ(mine, want);
  EXPECT_EQ(other, want);
  EXPECT_EQ(a.probesTo().size(), 8u) << "two searches, two passes, two addresses";
}

TEST(KasaSim, FoundRegisterServesItsPages) {
  Sim open(host(1), {"--name", "Kasa Ş", "--http-port", "0"});
  Sim closed(host(2), {"--name", "Kasa kapalı", "--http-port", "0", "--status", "404", "--delay", "300"});
  const Kasas found = T::findKasa();
  ASSERT_EQ(found.size(), 2u);
  struct Row {
    T::Kasa kasa;
    std::string path;
    int status;
    std::string text;
  } rows[] = {
      {found[0], "/public/pos/login.php", 200, "Kasa Ş"},
      {found[0], "/public/garson/index.php", 200, "Garson ve reyon ekranı"},
      {found[0], "/public/pos/evil.html?srv=10.77.1.2:1", 200, R"({"cmd":"baglan","srv":"10.77.1.2:1"})"},
      {found[0], "/yok", 404, "Sayfa bulunamadı"},
      {found[1], "/public/pos/login.php", 404, "Kasa kapalı"},
  };
  EXPECT_EQ(found[0].ip, open.ip());
  for (auto& r : rows) {
    httplib::Client c(r.kasa.ip, static_cast<int>(r.kasa.port));
    auto res = c.Get(r.path);
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, r.status) << r.kasa.name << " " << r.path;
    EXPECT_NE(res->body.find(r.text), std::string::npos) << r.kasa.name << " " << r.path << ":\n" << res->body;
  }
  auto log = open.stop();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](auto& l) { return l.rfind("http GET /public/pos/login.php 200", 0) == 0; }));
}

TEST(FindTool, PrintsThePagesListAsOneJsonLine) {
  const std::string tool = lvtest::toolPath();
  {
    auto r = lvtest::run({tool, "find", "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
  }
  Sim a(host(1), {"--name", "Kasa \"1\""});
  Sim b(host(2), {"--name", "Kasa Ş", "--port", "9000", "--delay", "300"});
  auto r = lvtest::run({tool, "find", "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, R"([{"ip":")" + a.ip() + R"(","name":"Kasa \"1\"","port":8095},{"ip":")" + b.ip() +
                       R"(","name":"Kasa Ş","port":9000}])" + "\n");
}

// The tools work on any network, as the terminal does: a fresh namespace that the test network
// did not make stands for a shop's network (one with no register and no way out), and their
// help says what they send there.
TEST(FindTool, RunsOnAnyNetworkAndSaysWhatItSends) {
  const std::string tool = lvtest::toolPath();
  auto found = lvtest::run({"unshare", "--net", tool, "find", "--json"});
  EXPECT_EQ(found.exit, 0) << found.err;
  EXPECT_EQ(found.out, "[]\n");
  // kasa-sim listens there until it is stopped.
  auto sim = lvtest::run({"unshare", "--net", "timeout", "2", tool, "kasa-sim", "--no-http"});
  EXPECT_EQ(sim.exit, 124) << sim.err;
  EXPECT_EQ(sim.out.rfind("ready udp=0.0.0.0:8096 http=- ", 0), 0u) << sim.out;

  struct Row {
    const char* command;
    std::vector<std::string> says;
  } rows[] = {
      {"find", {"\"ORBENO-KASA?\"", "8096", "255.255.255.255", "broadcast address"}},
      {"kasa-sim", {"\"ORBENO-KASA?\"", "UDP 8096", "HTTP", "list it as a register"}},
  };
  for (auto& r : rows) {
    auto help = lvtest::run({tool, r.command, "--help"});
    EXPECT_EQ(help.exit, 0);
    for (auto& s : r.says) EXPECT_NE(help.out.find(s), std::string::npos) << r.command << ": " << help.out;
  }
}

}  // namespace
