/*
 * Runs programs as child processes for tests and talks to them line by line through pipes.
 * Terminal and Sim each own a Child: a Terminal command goes to the child's stdin and its answer
 * comes back from stdout as an "ok" or "err" line, while Sim only reads what its process reports.
 * Answers carry no number, so calls and replies are matched purely by order, with late ones
 * counted. The free functions below prepare argument lists, folders and pictures, steered by
 * environment variables.
 */
#include "tests/e2e/e2e.h"

#include "core/end.h"
#include "core/sanitizers.h"
#include "tests/support/servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error error(const std::string& what) { return std::runtime_error(what); }

}  // namespace

// ---- Child ----

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  // With O_CLOEXEC the child keeps only the two ends that dup2 puts on 0 and 1. If it inherited
  // the write end of its own stdin, closeInput() would never give it an end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw error("pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Compares names only: with A=1 inherited and A=2 in env, the inherited entry is left out and
    // A=2 is appended below, so the child sees one A.
    for (auto& mine : env) replaced |= mine.substr(0, mine.find('=')) == name;
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  // These pointers refer to the strings in argv and envs, so neither vector may change before the
  // spawn. argv must hold at least the program's name.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // The test must drop its own copy of the write end, or reading would never reach the end of
  // output after the child has gone.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  lines_ = lvtest::Lines(out_);
  if (rc != 0) {
    // A constructor that throws gets no destructor call, so the pipe ends are closed by hand here.
    close(in_);
    close(out_);
    throw error("cannot start " + argv[0] + ": " + strerror(rc));
  }
}

Child::~Child() {
  closeInput();
  if (!wait(5s)) {
    kill(SIGKILL);
    wait(5s);
  }
  if (out_ >= 0) close(out_);
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  // The -1 makes a second call harmless: ~Terminal closes the input, and ~Child does it again.
  in_ = -1;
}

void Child::send(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  // A pipe may take only part of the data, so the rest is offered again until nothing is left.
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw error("the program under test no longer reads its input");
    p += n;
    left -= size_t(n);
  }
}

std::optional<std::string> Child::line(std::chrono::milliseconds timeout) {
  return lines_.next(Clock::now() + timeout);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept and later calls return it at once.
  if (status_) return status_;
  auto end = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    // Checked after waitpid, so even a timeout of zero looks at the child once. A waitpid error
    // also returns absent.
    if (r < 0 || Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Child::kill(int signal) {
  // Once the child is reaped, the system may give its pid to another process, which must not get
  // the signal.
  if (!status_) ::kill(pid_, signal);
}

// ---- Terminal ----

namespace {

// A terminal that an earlier step ended may still hold the application's name on the session
// bus for a moment; a new one started then counts as a second launch and hands itself over to
// the one that is leaving. So the name is waited for to be free (at most 15 s).
std::vector<std::string> onceTheBusIsFree(std::vector<std::string> argv) {
  for (int i = 0; i < 150; ++i) {
    auto owned = lvtest::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                              "app.lumavesta.Terminal"});
    // A failed query ends the wait too. After 150 rounds the start goes ahead even if the name is
    // still owned.
    if (owned.exit != 0 || owned.out.find("true") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return argv;
}

std::vector<std::string> withData(const std::string& dataHome, std::vector<std::string> env) {
  env.insert(env.begin(), "XDG_DATA_HOME=" + dataHome);
  return env;
}

}  // namespace

Terminal::Terminal(const std::string& dataHome, const std::vector<std::string>& env)
    : child_(onceTheBusIsFree(onDisplay({LV_DRIVER})), withData(dataHome, env)) {}

Terminal::~Terminal() {
  // Closing the channel ends the program; it is waited for, so the next terminal of the test
  // never finds this one on the session bus. Under AddressSanitizer its leak check runs as it
  // ends, which takes a few seconds over the engine's heap.
  child_.closeInput();
  // Goes through ended() and not child_.wait(), so that a leak found at exit fails the test. If
  // the time runs out, ~Child kills the process.
  ended(30s);
}

json Terminal::call(const std::string& command, std::chrono::seconds timeout) {
  child_.send(command);
  // Services that the terminal's own D-Bus session starts (the accessibility registry) share
  // its output and may say something there first. The answers to calls that timed out come
  // first, late, and are passed over: each call reads its own.
  auto next = [&] {
    // The timeout applies to each line read, so other output in between starts it anew.
    auto reply = child_.line(timeout);
    while (reply && reply->rfind("ok ", 0) != 0 && reply->rfind("err ", 0) != 0) reply = child_.line(timeout);
    return reply;
  };
  auto reply = next();
  // With late_ at 2, the first two answers are dropped and the third is this call's. If the output
  // stops midway, late_ has gone down only by the answers that came.
  for (; reply && late_ > 0; --late_) reply = next();
  if (!reply) {
    ++late_;
    throw error("no answer to '" + command.substr(0, 80) + "'");
  }
  if (reply->rfind("ok ", 0) == 0) return json::parse(reply->substr(3));
  throw error("'" + command.substr(0, 80) + "' failed: " + *reply);
}

bool Terminal::until(const std::string& condition, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    // A page being replaced may not answer a script; the next round asks the new one.
    try {
      // The !! turns any script value into a boolean: setupShown yields a text, which counts as
      // true unless empty.
      if (js("!!(" + condition + ")") == true) return true;
    } catch (const std::runtime_error&) {
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<int> Terminal::ended(std::chrono::milliseconds timeout) {
  auto status = child_.wait(timeout);
  if (status == leakStatus) ADD_FAILURE() << "the terminal leaked memory (see its report above)";
  return status;
}

int Terminal::quit() {
  call("action quit");
  auto status = ended(20s);
  if (!status) throw error("the terminal did not end after the quit action");
  return *status;
}

// ---- Sim ----

Sim::Sim(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, LV_TOOL, "kasa-sim"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_.emplace(argv);
  for (;;) {
    // Lines before "ready" are dropped. If this throws, child_ is already built and its destructor
    // ends the process.
    auto l = child_->line(10s);
    if (!l) throw error("the register simulator did not start in " + ns);
    if (l->rfind("ready", 0) == 0) break;
  }
}

std::optional<std::string> Sim::line(std::chrono::milliseconds timeout) {
  return child_ ? child_->line(timeout) : std::nullopt;
}

void Sim::stop() {
  if (!child_) return;
  child_->kill(SIGTERM);
  child_->wait(5s);
  // ~Child kills a simulator that outlasted SIGTERM. Afterwards line() returns absent and another
  // stop() does nothing.
  child_.reset();
}

// ---- Files and the network ----

std::string net(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw error(std::string(name) + " is not set: run this test inside scripts/netns");
  return v;
}

std::vector<std::string> onDisplay(const std::vector<std::string>& argv) {
  const char* as = std::getenv("LV_WL_AS");
  if (!as || !*as) return argv;
  std::vector<std::string> all;
  std::istringstream words(as);
  for (std::string w; words >> w;) all.push_back(w);
  // The "--" ends the options of dbus-run-session, so those in argv reach the program itself.
  all.insert(all.end(), {"dbus-run-session", "--"});
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

std::pair<int, int> screenSize() {
  int w = 1280, h = 800;  // the Xvfb screen of the tests
  if (const char* s = std::getenv("LV_WL_SCREEN")) std::sscanf(s, "%dx%d", &w, &h);
  return {w, h};
}

bool screenshot(const std::string& file) {
  const char* shot = std::getenv("LV_WL_SHOT");
  std::vector<std::string> argv = {"timeout", "30"};
  if (shot && *shot) {
    std::istringstream words(shot);
    for (std::string w; words >> w;) argv.push_back(w);
    argv.push_back(file);
  } else {
    argv.insert(argv.end(), {"import", "-window", "root", file});
  }
  Child c(argv);
  // Longer than the 30 s given to timeout, so that command normally ends a stuck capture first.
  auto status = c.wait(40s);
  return status && *status == 0;
}

void xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", "10", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = lvtest::run(argv);
  ASSERT_EQ(r.exit, 0) << r.err;
}

void clickAndKey(unsigned long xid, int x, int y, const std::string& key) {
  static int n = 0;
  const std::string window = std::to_string(xid);
  // An ASSERT inside xdo returns only from xdo; this wrapper stops the remaining steps as well.
  // Focus comes first because the key below names no window.
  ASSERT_NO_FATAL_FAILURE(xdo({"windowfocus", "--sync", window}));
  // n is shared by all windows: with x = 100 the calls click at 120, 100, 120 and so on.
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", "--sync", "--window", window, std::to_string(x + (++n % 2) * 20),
                               std::to_string(y), "click", "1"}));
  ASSERT_NO_FATAL_FAILURE(xdo({"key", key}));
}

void picture(const std::string& name) {
#if defined(LV_ASAN)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
  std::filesystem::create_directories(LV_SHOTS);
  std::this_thread::sleep_for(1s);  // the page's last change reaches the screen
  const char* compositor = std::getenv("LV_WL_COMPOSITOR");
  const std::string file = std::string(LV_SHOTS) + "/" + (compositor ? std::string(compositor) + "-" : "") + name;
  std::filesystem::remove(file);
  ASSERT_TRUE(screenshot(file)) << file;
  if (!compositor || std::string(compositor) == "cage" || sanitized) return;
  // Two equal comparisons in a row mean three equal pictures: A, B, B, B takes same through 0, 1,
  // 2. After 15 rounds the newest picture is kept without a failure.
  for (int i = 0, same = 0; i < 15 && same < 2; ++i) {
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(screenshot(file + ".next")) << file;
    same = read(file) == read(file + ".next") ? same + 1 : 0;
    // The newer picture becomes the one the next round compares with.
    std::filesystem::rename(file + ".next", file);
  }
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Line feeds are dropped and empty lines kept; a missing file gives an empty vector.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string freshDir(const std::string& name) {
  const char* own = std::getenv("LV_E2E_WORK");
  // name must be relative: joining an absolute path discards the work folder, and remove_all would
  // then delete that path.
  std::filesystem::path p = std::filesystem::path(own && *own ? own : LV_WORK) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace e2e
