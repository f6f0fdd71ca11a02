#pragma once
// Real folders and real child processes for tests: a temporary folder removed with its content,
// programs run with an environment of their own, and a file that they cannot change even when
// the tests run as root. Test threads only; nothing here is shared between threads.
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io.h"
#include "tests/support/servers.h"

extern char** environ;

namespace sandbox {

// The test support's folder removed with its content, so every test makes its folders one way.
using lvtest::TempDir;

// The whole content of a file; absent when it cannot be read.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Variables that a child gets on top of (or instead of) this process's environment.
using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal that ended the child
  std::string out;  // its standard output
};

namespace detail {

inline std::vector<std::string> environment(const Env& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!env.count(std::string(kv.substr(0, kv.find('='))))) all.emplace_back(kv);
  }
  for (auto& [k, v] : env) all.push_back(k + "=" + v);
  return all;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Starts argv[0] (a path) with stdout going to fd outFd, or to /dev/null when outFd < 0.
inline pid_t start(std::vector<std::string> argv, const Env& env, int outFd) {
  std::vector<std::string> envText = environment(env);
  auto args = pointers(argv);
  auto envp = pointers(envText);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace detail

// Waits for a child started by spawn(); its status as in Outcome.
inline int reap(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Starts a program and returns at once; its standard output is dropped. Reap it with reap().
inline pid_t spawn(const std::vector<std::string>& argv, const Env& env = {}) {
  return detail::start(argv, env, -1);
}

// Runs a program to its end and collects its standard output; stderr stays this process's.
inline Outcome run(const std::vector<std::string>& argv, const Env& env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  io::Fd readEnd(fds[0]);
  io::Fd writeEnd(fds[1]);
  pid_t pid = detail::start(argv, env, writeEnd.get());
  writeEnd.reset();
  Outcome o;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    o.out.append(buf, static_cast<size_t>(n));
  }
  o.status = reap(pid);
  return o;
}

// Makes `file`, somewhere inside the folder `home`, read-only (mode 0444) for the programs a
// test runs through run() below, until scope exit; home itself stays writable for them, so a
// rename could still replace the file. Root ignores permission bits, so as root it hands home to
// the unprivileged user nobody and runs the programs as nobody, the way the terminal runs as an
// ordinary user. Only where that cannot be had (no /usr/bin/setpriv, no right to change owners)
// does it fall back to the immutable attribute, which holds even for root but also refuses the
// rename and the unlink for everyone: there a test shows less than it claims.
class ReadOnly {
 public:
  ReadOnly(const std::string& home, std::string file) : file_(std::move(file)) {
    if (::geteuid() == 0 && !asNobody(home)) {
      if (immutable(true)) how_ = How::immutable;
      return;
    }
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0 || ::chmod(file_.c_str(), st.st_mode & 07555) != 0) return;
    mode_ = st.st_mode & 07777;
    how_ = How::mode;
  }
  ~ReadOnly() {
    if (how_ == How::immutable) immutable(false);
    if (how_ == How::mode) ::chmod(file_.c_str(), mode_);
  }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

  bool held() const { return how_ != How::none; }
  static constexpr char why[] =
      "running as root, where neither /usr/bin/setpriv (to run as another user) nor the immutable "
      "attribute is available: nothing stops root from writing";

  Outcome run(std::vector<std::string> argv, const Env& env = {}) const {
    if (!nobodyHome_.empty()) {
      // A copy inside home: the build folder may sit where nobody cannot reach (root's home).
      std::string copy = nobodyHome_ + "/" + std::filesystem::path(argv[0]).filename().string();
      std::error_code ec;
      if (std::filesystem::copy_file(argv[0], copy, std::filesystem::copy_options::skip_existing, ec))
        ::lchown(copy.c_str(), nobody, nobody);
      argv[0] = copy;
      argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return sandbox::run(argv, env);
  }

 private:
  static constexpr char setpriv[] = "/usr/bin/setpriv";
  static constexpr uid_t nobody = 65534;
  enum class How { none, immutable, mode };

  // Hands home and everything in it to nobody, for run() to run the programs as nobody.
  bool asNobody(const std::string& home) {
    if (::access(setpriv, X_OK) != 0) return false;
    std::error_code ec;
    bool owned = ::lchown(home.c_str(), nobody, nobody) == 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(home, ec))
      owned = owned && ::lchown(e.path().c_str(), nobody, nobody) == 0;
    if (ec || !owned) return false;
    nobodyHome_ = home;
    return true;
  }

  bool immutable(bool on) {
    io::Fd fd(::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

  std::string file_;
  How how_ = How::none;
  mode_t mode_ = 0;
  std::string nobodyHome_;  // set when programs run as nobody
};

}  // namespace sandbox
