#pragma once
// Helpers for the end-to-end tests: child processes with a line channel, the terminal under
// test with its control channel (driver.cpp), and register simulators in the register hosts
// of the test network. Failures throw std::runtime_error, which fails the test that asked.
// One test thread uses them.
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/lines.h"

namespace e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// A child process whose stdin and stdout are pipes to the test; its stderr is the test's, so
// a failing run shows what the program and the engine said.
class Child {
 public:
  // env: "NAME=value" entries that are added to (or replace those of) the test's environment.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();  // closes stdin, waits a little, then kills
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line);
  // Ends the child's input, which tells a terminal to quit.
  void closeInput();
  // The next whole line of stdout (without its line feed); absent on time-out or end of output.
  std::optional<std::string> line(std::chrono::milliseconds timeout);
  // The exit status once the child has ended (-1 when killed by a signal); absent on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  lvtest::Lines lines_;
  std::optional<int> status_;
};

// The terminal as main composes it, driven through its control channel, with its data folder
// under dataHome (XDG_DATA_HOME); env as for Child.
class Terminal {
 public:
  explicit Terminal(const std::string& dataHome, const std::vector<std::string>& env = {});
  ~Terminal();
  json call(const std::string& command, std::chrono::seconds timeout = 30s);
  json js(const std::string& code) { return call("js " + code); }
  std::string text(const std::string& code) { return js(code).get<std::string>(); }
  // Polls the script condition until it is true; false when it never was within timeout.
  bool until(const std::string& condition, std::chrono::seconds timeout = 20s);
  // Quits through the menu action and waits for the exit status.
  int quit();
  // The exit status once the program has ended by itself (a key, a crash); absent on time-out.
  std::optional<int> ended(std::chrono::milliseconds timeout);
  pid_t pid() const { return child_.pid(); }  // the terminal's own process

 private:
  Child child_;
  int late_ = 0;  // answers still owed to calls that timed out
};

// The register simulator (lumavesta-tool kasa-sim) in a register host's namespace, started with
// args, ready when constructed, stopped when destroyed.
class Sim {
 public:
  Sim(const std::string& ns, const std::vector<std::string>& args);
  void stop();
  // The simulator's next line of output ("http GET PATH STATUS ...", ...); absent on time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout);

 private:
  std::optional<Child> child_;
};

// argv as it runs on the display: unchanged under Xvfb; under a Wayland compositor made by
// scripts/compositor, run as the compositor's user ($LV_WL_AS) with a D-Bus session of its own.
std::vector<std::string> onDisplay(const std::vector<std::string>& argv);
// The display's size in pixels: the compositor's output ($LV_WL_SCREEN), else the Xvfb screen.
std::pair<int, int> screenSize();
// Saves a PNG of the whole display: import under Xvfb, $LV_WL_SHOT under a compositor.
bool screenshot(const std::string& file);
// A picture of the screen as a person sees it, for the documentation: LV_SHOTS/NAME, with the
// compositor's name in front under one; an older picture of that name is removed first. Under
// weston the engine's frames reach the screen late on a busy machine, so pictures are taken
// until three in a row agree; headless cage shows only the window's first frame, and in the
// AddressSanitizer build the wait would only cost time (its pictures are not the documentation's),
// so there, as on X11, the first picture is kept. Fails the test when no picture can be taken.
void picture(const std::string& name);

// xdotool with args, as a person's keys and pointer through the X server (ended after 10 s);
// fails the test when it does not succeed.
void xdo(const std::vector<std::string>& args);
// A person's click at (x, y) of the X window xid, then a key: the engine hands a page each of them,
// and learns from its silence that it does not answer. Every other call clicks 20 px to the right
// of x: a move with --sync to where the pointer already is never ends.
void clickAndKey(unsigned long xid, int x, int y, const std::string& key);

// The test network's value for name (LV_NS_A, LV_IP_A, ...); throws when the test does not
// run inside scripts/netns.
std::string net(const char* name);
std::string read(const std::string& path);  // whole file; empty when missing
std::vector<std::string> lines(const std::string& path);
// A fresh folder for one test's data; removed at the end unless the test failed. It lies in
// $LV_E2E_WORK when set (ctest gives each run of a test program a folder of its own, so that
// runs side by side never share one), else in the build's work folder.
std::string freshDir(const std::string& name);

// What the tests look for in the terminal: the setup page's failure text, the setup page shown
// (its script has run: the year is filled in at its end), and the data files of a data home.
inline constexpr char failedText[] =
    "Kayıtlı adrese bağlanılamadı. Kasa açık mı, bu bilgisayar dükkânın ağına bağlı mı? "
    "Kasayı yeniden arayın ya da başka adres seçin.";
inline constexpr char setupShown[] =
    "location.href == 'about:blank' && document.getElementById('yr') && document.getElementById('yr').textContent";
inline std::string logOf(const std::string& data) { return data + "/Lumavesta/garson-log.txt"; }
inline std::string serverOf(const std::string& data) { return data + "/Lumavesta/server.txt"; }

}  // namespace e2e
