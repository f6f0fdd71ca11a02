#pragma once
// A program's processes as /proc shows them, for the benchmarks: the process and everything
// it started (its descendants), with their memory, descriptors, threads and CPU time.
// Any thread; every figure is -1 or left out for a process that is gone while being read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace procs {

// A process may end while its /proc files are read (any process on the machine, in tree()):
// what was read by then, never an exception.
inline std::string readAll(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// The fields of /proc/PID/stat after the command name: [0] is field 3 (state).
inline std::vector<std::string> statFields(pid_t pid) {
  std::string all = readAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  std::vector<std::string> f;
  if (close == std::string::npos) return f;
  std::istringstream rest(all.substr(close + 2));
  for (std::string s; rest >> s;) f.push_back(s);
  return f;
}

inline std::string name(pid_t pid) {
  std::string n = readAll("/proc/" + std::to_string(pid) + "/comm");
  while (!n.empty() && n.back() == '\n') n.pop_back();
  return n;
}

// The process and its descendants, root first.
inline std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto f = statFields(pid);
      if (f.size() > 1) children.emplace(std::atoi(f[1].c_str()), pid);
    }
    closedir(d);
  }
  std::vector<pid_t> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    auto [a, b] = children.equal_range(all[i]);
    for (auto it = a; it != b; ++it) all.push_back(it->second);
  }
  return all;
}

// A "Key:   N kB" line of a /proc file, in KiB.
inline long kbField(const std::string& path, const std::string& key) {
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}
inline long pssKb(pid_t pid) { return kbField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss"); }
inline long rssKb(pid_t pid) { return kbField("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }
inline long peakKb(pid_t pid) { return kbField("/proc/" + std::to_string(pid) + "/status", "VmHWM"); }
inline long threads(pid_t pid) { return kbField("/proc/" + std::to_string(pid) + "/status", "Threads"); }

inline long fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// One thread of a process: its name, time on a processor (ns) and how often it went to sleep
// and was woken (voluntary context switches).
struct Thread {
  pid_t tid;
  std::string name;
  long long runNs;
  long wakeups;
};

inline std::vector<Thread> threadsOf(pid_t pid) {
  std::vector<Thread> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    const std::string at = dir + "/" + e->d_name;
    std::string comm = readAll(at + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    long long ns = std::atoll(readAll(at + "/schedstat").c_str());
    long woken = kbField(at + "/status", "voluntary_ctxt_switches");
    if (woken >= 0) out.push_back({tid, comm, ns, woken});
  }
  closedir(d);
  return out;
}

struct Proc {
  pid_t pid;
  std::string name;
  long pss, rss, fds, threads;
};

inline std::vector<Proc> snapshot(pid_t root) {
  std::vector<Proc> out;
  for (pid_t p : tree(root)) {
    Proc x{p, name(p), pssKb(p), rssKb(p), fds(p), threads(p)};
    if (x.pss >= 0) out.push_back(std::move(x));
  }
  return out;
}

struct Totals {
  int procs = 0;
  long pss = 0, fds = 0, threads = 0;
};

inline Totals sum(const std::vector<Proc>& ps) {
  Totals t;
  for (auto& p : ps) {
    ++t.procs;
    t.pss += p.pss;
    t.fds += p.fds > 0 ? p.fds : 0;
    t.threads += p.threads > 0 ? p.threads : 0;
  }
  return t;
}

}  // namespace procs
