#pragma once
// Starting and ending the programs that the shell benchmarks compare: each in a fresh folder,
// with its own variables, its output read by the benchmark; ended with whatever it started (the
// benchmark is the subreaper of all of them). Benchmark thread only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/procs.h"
#include "tests/support/lines.h"

extern char** environ;

namespace shellbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Program {
  std::string label;
  std::vector<std::string> argv;            // {WORK} is replaced by a fresh folder per start
  std::map<std::string, std::string> env;   // added to (or replacing in) this environment
  bool tellsLoaded = true;                  // prints "loaded"; otherwise the page calls back
  bool endsOnInput = true;                  // quits when its input closes; otherwise TERM
  std::string saved;                        // the terminal's saved register address, if any
};

struct Running {
  pid_t pid = -1;
  int in = -1, out = -1;
};

inline std::string replaced(std::string s, const std::string& work) {
  for (auto at = s.find("{WORK}"); at != std::string::npos; at = s.find("{WORK}"))
    s.replace(at, 6, work);
  return s;
}

inline Running spawn(const Program& prog, const std::string& work) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::map<std::string, std::string> vars = prog.env;
  vars["XDG_DATA_HOME"] = work + "/data";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (!vars.count(s.substr(0, s.find('=')))) env.push_back(s);
  }
  for (auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<std::string> args;
  for (auto& a : prog.argv) args.push_back(replaced(a, work));
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Running r;
  if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  r.in = in[1];
  r.out = out[0];
  return r;
}

// Ends the program and whatever of it is left: this process is the subreaper of all of them.
inline void end(const Program& prog, Running& r) {
  auto all = procs::tree(r.pid);
  close(r.in);
  if (!prog.endsOnInput) kill(r.pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(r.pid, nullptr, WNOHANG) != r.pid; ++i) std::this_thread::sleep_for(50ms);
  for (pid_t p : all) kill(p, SIGKILL);
  std::this_thread::sleep_for(200ms);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  close(r.out);
}

using lvtest::Lines;  // a program's output, line by line (tests/support/lines.h)

// Of an even count, the mean of the middle two.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace shellbench
