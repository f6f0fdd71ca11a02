#pragma once
// Registers for discovery tests: each Sim is a real lumavesta-tool kasa-sim answering from a
// register host of the test network (scripts/netns), with its output read back so a test sees
// every probe that reached it. Test threads only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io.h"
#include "tests/support/servers.h"

extern char** environ;

namespace nettest {

// True only inside the terminal namespace that scripts/netns made for this run: the one place
// where these tests may broadcast.
inline bool inTestNetwork() {
  const char* name = std::getenv("LV_NS_T");
  if (!name || !std::regex_match(name, std::regex("lv[0-9]+t"))) return false;
  struct stat named {}, own {};
  return ::stat((std::string("/run/netns/") + name).c_str(), &named) == 0 &&
         ::stat("/proc/self/ns/net", &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

inline std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) throw std::runtime_error(name + " is not set: run under scripts/netns");
  return v;
}

// Register host i (1-based) of the test network.
struct Host {
  std::string ns, ip;
};
inline Host host(int i) { return {env("LV_NS_" + std::to_string(i)), env("LV_IP_" + std::to_string(i))}; }
inline int hosts() { return std::stoi(env("LV_REGISTERS")); }

class Sim {
 public:
  // Starts kasa-sim in the host's namespace with args (HTTP off unless args ask for a port) and
  // returns once it is listening.
  Sim(const Host& h, std::vector<std::string> args) : ip_(h.ip) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", h.ns, lvtest::toolPath(), "kasa-sim"};
    bool httpAsked = false;
    for (auto& a : args) httpAsked |= a == "--http-port";
    if (!httpAsked) argv.push_back("--no-http");
    argv.insert(argv.end(), args.begin(), args.end());

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    out_ = io::Fd(fds[0]);
    io::Fd writeEnd(fds[1]);
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    int rc = posix_spawn(&pid_, p[0], &fa, nullptr, p.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start kasa-sim");
    writeEnd.reset();

    // The first line says it listens; a sim that dies or stays silent fails the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd pfd{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 || !readSome()) {
        stop();
        throw std::runtime_error("kasa-sim on " + ip_ + " did not start: " + text_);
      }
    }
    if (text_.rfind("ready ", 0) != 0) {
      stop();
      throw std::runtime_error("kasa-sim on " + ip_ + " said: " + text_);
    }
  }
  ~Sim() { stop(); }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::string& ip() const { return ip_; }

  // Ends the sim and returns everything it printed, one entry per line.
  std::vector<std::string> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int ws = 0;
      while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      while (readSome()) {
      }
    }
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The addresses of the probes it answered, in arrival order (ends the sim).
  std::vector<std::string> probesTo() {
    std::vector<std::string> to;
    static const std::regex answered("probe from \\S+ to (\\S+) answered");
    std::smatch m;
    for (auto& l : stop())
      if (std::regex_match(l, m, answered)) to.push_back(m[1]);
    return to;
  }

 private:
  bool readSome() {
    char buf[4096];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string ip_;
  io::Fd out_;
  pid_t pid_ = -1;
  std::string text_;
};

}  // namespace nettest
