// How long a register search takes with nobody answering and with 50 registers answering
// (each from its own host of the test network), and whether all 50 are listed. The window is
// fixed, so the figure to watch is how far past 1.5 s the search runs, and the ratio of the
// two medians (baseline: no register answering).
//
// usage: scripts/netns --registers 50 -- find_bench [RUNS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/discovery.h"
#include "core/io.h"

extern char** environ;

namespace {

constexpr int registers = 50;

bool inTestNetwork() {
  const char* name = std::getenv("LV_NS_T");
  if (!name || !std::regex_match(name, std::regex("lv[0-9]+t"))) return false;
  struct stat named {}, own {};
  return ::stat((std::string("/run/netns/") + name).c_str(), &named) == 0 &&
         ::stat("/proc/self/ns/net", &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

// A kasa-sim in one host; its output is drained only at the end, which a pipe holds easily.
struct Sim {
  pid_t pid = -1;
  io::Fd out;
};

Sim start(int host) {
  const std::string ns = std::getenv(("LV_NS_" + std::to_string(host)).c_str());
  std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns, LV_TOOL, "kasa-sim", "--no-http",
                                   "--name", "Kasa " + std::to_string(host)};
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  Sim s;
  s.out = io::Fd(fds[0]);
  io::Fd writeEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  if (posix_spawn(&s.pid, p[0], &fa, nullptr, p.data(), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

bool ready(const Sim& s) {
  std::string text;
  char c;
  pollfd pfd{s.out.get(), POLLIN, 0};
  while (text.find('\n') == std::string::npos) {
    if (::poll(&pfd, 1, 10000) <= 0 || ::read(s.out.get(), &c, 1) != 1) return false;
    text += c;
  }
  return text.rfind("ready ", 0) == 0;
}

struct Figures {
  double min, median, max;
  size_t fewest, most;
};

Figures measure(int runs) {
  std::vector<double> secs;
  std::vector<size_t> counts;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const size_t n = T::findKasa().size();
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    counts.push_back(n);
  }
  std::sort(secs.begin(), secs.end());
  return {secs.front(), secs[secs.size() / 2], secs.back(), *std::min_element(counts.begin(), counts.end()),
          *std::max_element(counts.begin(), counts.end())};
}

void print(const char* what, const Figures& f) {
  std::printf("%-28s min %.3f s  median %.3f s  max %.3f s  listed %zu..%zu\n", what, f.min, f.median, f.max,
              f.fewest, f.most);
}

}  // namespace

int main(int argc, char** argv) {
  if (!inTestNetwork()) {
    std::fprintf(stderr, "find_bench: run it inside the test network: scripts/netns --registers %d -- find_bench\n",
                 registers);
    return 1;
  }
  const char* hosts = std::getenv("LV_REGISTERS");
  if (!hosts || std::atoi(hosts) < registers) {
    std::fprintf(stderr, "find_bench: needs scripts/netns --registers %d\n", registers);
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Searches log; keep their lines out of the user's own log.
  const std::string home = std::filesystem::temp_directory_path() / ("lv-find-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);

  std::printf("register search, %d runs each (window 1.5 s, receive time-out 0.3 s)\n", runs);
  const Figures none = measure(runs);
  print("0 registers (baseline):", none);

  std::vector<Sim> sims;
  for (int h = 1; h <= registers; ++h) sims.push_back(start(h));
  int up = 0;
  for (auto& s : sims) up += s.pid > 0 && ready(s);
  if (up != registers) std::fprintf(stderr, "find_bench: only %d of %d registers started\n", up, registers);

  const Figures many = measure(runs);
  print("50 registers answering:", many);
  std::printf("ratio of medians (50 / baseline): %.3f\n", many.median / none.median);
  std::printf("all %d listed in every run: %s\n", registers, many.fewest == size_t{registers} && many.most == size_t{registers} ? "yes" : "no");
  std::printf("every search within 1.5 .. 1.8 s: %s\n",
              none.min >= 1.5 && many.min >= 1.5 && none.max <= 1.8 && many.max <= 1.8 ? "yes" : "no");

  for (auto& s : sims)
    if (s.pid > 0) ::kill(s.pid, SIGTERM);
  for (auto& s : sims)
    if (s.pid > 0) ::waitpid(s.pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
