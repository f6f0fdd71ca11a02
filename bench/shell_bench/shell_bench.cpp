// The terminal against the engine's floor, side by side in one run: time from process start to
// the setup page's first finished load, peak memory (VmHWM) of the program's own process (the
// engine's web and network processes are not counted on either side), and CPU used at rest
// with the setup page shown. Runs inside scripts/netns under Xvfb with a D-Bus session (the
// bench_shell target does that), because the terminal's setup page searches the network.
//   shell_bench FLOOR TERMINAL [RUNS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Proc {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Proc spawn(const std::string& exe, const std::string& dataHome) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(*e);
  env.push_back("XDG_DATA_HOME=" + dataHome);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  Proc p;
  if (posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

bool waitLoaded(const Proc& p, std::chrono::seconds limit) {
  std::string buf;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd f{p.out, POLLIN, 0};
    if (poll(&f, 1, 100) <= 0) continue;
    char c[256];
    ssize_t n = read(p.out, c, sizeof c);
    if (n <= 0) return false;
    buf.append(c, size_t(n));
    if (buf.find("loaded\n") != std::string::npos) return true;
  }
  return false;
}

void end(Proc& p) {
  close(p.in);  // both programs quit when their input closes
  for (int i = 0; i < 100; ++i) {
    if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
      close(p.out);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  close(p.out);
}

long peakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// utime + stime of the process itself, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

struct Sample {
  double loadMs = 0;
  long peak = 0;
  double cpuPercent = -1;
};

Sample measure(const std::string& exe, const std::string& dataHome, bool withCpu) {
  std::system(("rm -rf '" + dataHome + "'").c_str());  // a first start every time
  auto t0 = Clock::now();
  Proc p = spawn(exe, dataHome);
  Sample s;
  if (!waitLoaded(p, 120s)) {
    std::fprintf(stderr, "%s never reported its page loaded\n", exe.c_str());
    end(p);
    std::exit(1);
  }
  s.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(5s);  // the register search and the first paint are over
  if (withCpu) {
    const int seconds = 30;
    long long a = cpuTicks(p.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long b = cpuTicks(p.pid);
    s.cpuPercent = 100.0 * double(b - a) / double(sysconf(_SC_CLK_TCK)) / seconds;
  }
  s.peak = peakKb(p.pid);
  end(p);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_bench FLOOR TERMINAL [RUNS]\n");
    return 2;
  }
  const std::string floorExe = argv[1], termExe = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  char tmpl[] = "/tmp/lv-shell-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  // One unmeasured start of each warms the file cache for both alike.
  measure(floorExe, work + "/floor", false);
  measure(termExe, work + "/term", false);

  std::vector<double> fLoad, tLoad, fPeak, tPeak;
  double fCpu = -1, tCpu = -1;
  for (int i = 0; i < runs; ++i) {
    bool cpu = i == 0;
    Sample f = measure(floorExe, work + "/floor", cpu);
    Sample t = measure(termExe, work + "/term", cpu);
    if (cpu) fCpu = f.cpuPercent, tCpu = t.cpuPercent;
    fLoad.push_back(f.loadMs), tLoad.push_back(t.loadMs);
    fPeak.push_back(double(f.peak)), tPeak.push_back(double(t.peak));
    std::printf("run %d: floor %.0f ms %.1f MiB | terminal %.0f ms %.1f MiB\n", i + 1, f.loadMs, f.peak / 1024.0,
                t.loadMs, t.peak / 1024.0);
    std::fflush(stdout);
  }
  std::system(("rm -rf '" + work + "'").c_str());

  double fl = median(fLoad), tl = median(tLoad), fp = median(fPeak), tp = median(tPeak);
  std::printf("\nmedians of %d runs (goal: terminal within 1.2x of the floor)\n", runs);
  std::printf("  %-36s %10s %10s %8s\n", "", "floor", "terminal", "ratio");
  std::printf("  %-36s %7.0f ms %7.0f ms %7.2fx\n", "start to setup page loaded", fl, tl, tl / fl);
  std::printf("  %-36s %6.1f MiB %6.1f MiB %7.2fx\n", "peak RSS of its own process", fp / 1024, tp / 1024, tp / fp);
  std::printf("  %-36s %8.2f %% %8.2f %%\n", "CPU at rest, 30 s (one core = 100 %)", fCpu, tCpu);
  std::printf("  (goal for the terminal at rest: under 1 %%)\n");
  return 0;
}
