// The installation stage: the installer script's text and quoting, then real installations of
// real bundle folders. A stand-in terminal (standin.cpp) runs from the old bundle's bin/ folder,
// verifies and installs the package as the update check does, and quits; the script waits for it,
// swaps the bundle and starts the new one, whose AppRun writes a marker file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gptr.h"
#include "tests/support/servers.h"
#include "updater/cause.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/rollback.h"
#include "updater/script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using lvtest::readAll;

void writeAll(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- The script text ----

TEST(Script, ExactText) {
  struct Row {
    std::string w, b;
    long pid;
    Updater::Plan plan;
    std::string text;
  } rows[] = {
      {"/tmp/Lumavesta-guncelleme-1700000000-Ab3dE9", "/home/garson/.local/opt/Lumavesta.app", 4242,
       {"Lumavesta.app", "1.4.2", "/home/garson/.local/share/Lumavesta", 90},
       "#!/bin/sh\n"
       "unset COPIED REPORT BACK OLD\n"
       "U=$(umask); umask 077\n"
       "APP=\"/tmp/Lumavesta-guncelleme-1700000000-Ab3dE9/acik/Lumavesta.app\"\n"
       "while kill -0 4242 2>/dev/null; do sleep 0.5; done\n"
       "command exec 9>>\"/home/garson/.local/share/Lumavesta/guncelleme.kilit\" && flock 9\n"
       "rm -rf \"/home/garson/.local/opt/Lumavesta.app.eski\" \"/home/garson/.local/opt/Lumavesta.app.yeni\"\n"
       "\"/home/garson/.local/opt/Lumavesta.app/bin/lumavesta-tool\" copy \"$APP\" "
       "\"/home/garson/.local/opt/Lumavesta.app.yeni\" && COPIED=1\n"
       "[ -n \"$COPIED\" ] && \"/home/garson/.local/opt/Lumavesta.app/bin/lumavesta-tool\" swap "
       "\"/home/garson/.local/opt/Lumavesta.app.yeni\" \"/home/garson/.local/opt/Lumavesta.app\" "
       "&& REPORT=\"/tmp/Lumavesta-guncelleme-1700000000-Ab3dE9/rapor\"\n"
       "[ -n \"$REPORT\" ] && { mv -T \"/home/garson/.local/opt/Lumavesta.app.yeni\" \"/home/garson/.local/opt/Lumavesta.app.eski\" "
       "&& OLD=\"/home/garson/.local/opt/Lumavesta.app.eski\" || OLD=\"/home/garson/.local/opt/Lumavesta.app.yeni\"; }\n"
       "[ -z \"$REPORT\" ] && rm -rf \"/home/garson/.local/opt/Lumavesta.app.yeni\"\n"
       "[ -z \"$REPORT\" ] && printf '%s %s\\n' \"1.4.2\" \"$(date +%s)\" >> \"/home/garson/.local/share/Lumavesta/reddedilen-surumler.txt\" "
       "&& printf '%s\\n' \"1.4.2\" > \"/home/garson/.local/share/Lumavesta/yerlestirilemeyen-surum.txt\"\n"
       "(umask $U; LUMAVESTA_RAPOR=\"$REPORT\" exec /usr/bin/setsid "
       "\"/home/garson/.local/opt/Lumavesta.app/AppRun\" 9>&-) & P=$!\n"
       "n=0; while [ -n \"$REPORT\" ] && [ ! -e \"$REPORT\" ] && [ $n -lt 180 ] "
       "&& kill -0 $P 2>/dev/null; do sleep 0.5; n=$((n+1)); done\n"
       "[ -n \"$REPORT\" ] && [ ! -e \"$REPORT\" ] && BACK=1\n"
       "[ -n \"$BACK\" ] && { kill -TERM -$P; sleep 2; kill -KILL -$P; wait $P; } 2>/dev/null\n"
       "[ -n \"$BACK\" ] && \"$OLD/bin/lumavesta-tool\" swap \"$OLD\" \"/home/garson/.local/opt/Lumavesta.app\" "
       "&& rm -rf \"$OLD\"\n"
       "[ -n \"$BACK\" ] && printf '%s %s\\n' \"1.4.2\" \"$(date +%s)\" >> \"/home/garson/.local/share/Lumavesta/reddedilen-surumler.txt\" "
       "&& printf '%s\\n' \"1.4.2\" > \"/home/garson/.local/share/Lumavesta/geri-alinan-surum.txt\"\n"
       "[ -n \"$BACK\" ] && (umask $U; exec /usr/bin/setsid -f \"/home/garson/.local/opt/Lumavesta.app/AppRun\" 9>&-)\n"
       "[ -n \"$REPORT\" ] && [ -z \"$BACK\" ] && rm -rf \"$OLD\"\n"
       "rm -rf \"/tmp/Lumavesta-guncelleme-1700000000-Ab3dE9\""},
      {"/t m\"p/$x`y`\\/W-1", "/o p/a\"b$c`d`\\e.app", 7, {"a$b.app", "2", "/d`", 3},
       "#!/bin/sh\n"
       "unset COPIED REPORT BACK OLD\n"
       "U=$(umask); umask 077\n"
       "APP=\"/t m\\\"p/\\$x\\`y\\`\\\\/W-1/acik/a\\$b.app\"\n"
       "while kill -0 7 2>/dev/null; do sleep 0.5; done\n"
       "command exec 9>>\"/d\\`/guncelleme.kilit\" && flock 9\n"
       "rm -rf \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.eski\" \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.yeni\"\n"
       "\"/o p/a\\\"b\\$c\\`d\\`\\\\e.app/bin/lumavesta-tool\" copy \"$APP\" \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.yeni\" && COPIED=1\n"
       "[ -n \"$COPIED\" ] && \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app/bin/lumavesta-tool\" swap \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.yeni\" \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app\" "
       "&& REPORT=\"/t m\\\"p/\\$x\\`y\\`\\\\/W-1/rapor\"\n"
       "[ -n \"$REPORT\" ] && { mv -T \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.yeni\" \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.eski\" && OLD=\"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.eski\" || "
       "OLD=\"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.yeni\"; }\n"
       "[ -z \"$REPORT\" ] && rm -rf \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app.yeni\"\n"
       "[ -z \"$REPORT\" ] && printf '%s %s\\n' \"2\" \"$(date +%s)\" >> \"/d\\`/reddedilen-surumler.txt\" && printf '%s\\n' \"2\" > "
       "\"/d\\`/yerlestirilemeyen-surum.txt\"\n"
       "(umask $U; LUMAVESTA_RAPOR=\"$REPORT\" exec /usr/bin/setsid \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app/AppRun\" 9>&-) & P=$!\n"
       "n=0; while [ -n \"$REPORT\" ] && [ ! -e \"$REPORT\" ] && [ $n -lt 6 ] "
       "&& kill -0 $P 2>/dev/null; do sleep 0.5; n=$((n+1)); done\n"
       "[ -n \"$REPORT\" ] && [ ! -e \"$REPORT\" ] && BACK=1\n"
       "[ -n \"$BACK\" ] && { kill -TERM -$P; sleep 2; kill -KILL -$P; wait $P; } 2>/dev/null\n"
       "[ -n \"$BACK\" ] && \"$OLD/bin/lumavesta-tool\" swap \"$OLD\" \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app\" && rm -rf \"$OLD\"\n"
       "[ -n \"$BACK\" ] && printf '%s %s\\n' \"2\" \"$(date +%s)\" >> \"/d\\`/reddedilen-surumler.txt\" && printf '%s\\n' \"2\" > "
       "\"/d\\`/geri-alinan-surum.txt\"\n"
       "[ -n \"$BACK\" ] && (umask $U; exec /usr/bin/setsid -f \"/o p/a\\\"b\\$c\\`d\\`\\\\e.app/AppRun\" 9>&-)\n"
       "[ -n \"$REPORT\" ] && [ -z \"$BACK\" ] && rm -rf \"$OLD\"\n"
       "rm -rf \"/t m\\\"p/\\$x\\`y\\`\\\\/W-1\""},
  };
  for (const auto& r : rows) {
    const std::string got = Updater::script(r.w, r.b, r.pid, r.plan);
    EXPECT_EQ(got, r.text) << "W=[" << r.w << "] B=[" << r.b << "]";
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 20) << "twenty-one lines, no line feed after the last";
    // Readable by the shell as it stands.
    auto ran = lvtest::run({"/bin/sh", "-n", "-c", got});
    EXPECT_EQ(ran.exit, 0) << ran.err;
  }
}

// The installer's environment is the terminal's, but for what the run changed for itself alone:
// a private runtime folder that goes when the terminal ends is handed on as the session's own, or
// as none when the session had none. Names the script uses for its own flags pass as they are:
// the script unsets them itself, so neither it nor what it starts sees them.
TEST(Script, InstallerEnvironment) {
  const std::vector<std::string> terminal = {"HOME=/home/garson", "XDG_RUNTIME_DIR=/tmp/lumavesta-41-aB3dEf",
                                             "WAYLAND_DISPLAY=/run/user/1000/uzun/wayland-0", "BACK=1",
                                             "REPORT=/tmp/r", "LANG=tr_TR.UTF-8", "EMPTY="};
  struct Row {
    const char* what;
    Updater::EnvChanges env;
    std::vector<std::string> expected;
  } rows[] = {
      {"the session's folder was kept", {},
       {"HOME=/home/garson", "XDG_RUNTIME_DIR=/tmp/lumavesta-41-aB3dEf", "WAYLAND_DISPLAY=/run/user/1000/uzun/wayland-0",
        "BACK=1", "REPORT=/tmp/r", "LANG=tr_TR.UTF-8", "EMPTY="}},
      {"the session had none", {{"XDG_RUNTIME_DIR", std::nullopt}},
       {"HOME=/home/garson", "WAYLAND_DISPLAY=/run/user/1000/uzun/wayland-0", "BACK=1", "REPORT=/tmp/r",
        "LANG=tr_TR.UTF-8", "EMPTY="}},
      {"the session's was too long",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"XDG_RUNTIME_DIR", "/run/user/1000/uzun"}},
       {"HOME=/home/garson", "BACK=1", "REPORT=/tmp/r", "LANG=tr_TR.UTF-8", "EMPTY=", "WAYLAND_DISPLAY=wayland-0",
        "XDG_RUNTIME_DIR=/run/user/1000/uzun"}},
      {"the last change of a name holds", {{"BACK", "2"}, {"BACK", std::nullopt}},
       {"HOME=/home/garson", "XDG_RUNTIME_DIR=/tmp/lumavesta-41-aB3dEf", "WAYLAND_DISPLAY=/run/user/1000/uzun/wayland-0",
        "REPORT=/tmp/r", "LANG=tr_TR.UTF-8", "EMPTY="}},
  };
  for (const auto& r : rows) EXPECT_EQ(Updater::installerEnvironment(terminal, r.env), r.expected) << r.what;
  // The script's line after #!/bin/sh, in a shell that inherited every flag: none is set after
  // it, and none reaches a process the shell starts.
  const std::string text = Updater::script("/w", "/b", 1);
  const auto from = text.find('\n') + 1;
  const std::string own = text.substr(from, text.find('\n', from) - from);
  auto ran = lvtest::run({"/bin/sh", "-c",
                          "export COPIED=1 REPORT=/r BACK=1 OLD=/o\n" + own +
                              "\nprintf '%s|' \"${COPIED-u}\" \"${REPORT-u}\" \"${BACK-u}\" \"${OLD-u}\"; "
                              "env | grep -c -E '^(COPIED|REPORT|BACK|OLD)=' || true"});
  EXPECT_EQ(ran.exit, 0) << ran.err;
  EXPECT_EQ(ran.out, "u|u|u|u|0\n") << own;
}

// Each inserted path must reach the real shell as one literal word: the line that clears the
// backup and the copy's place, with printf in place of rm, shows what the shell makes of it.
TEST(Script, PathsStayOneLiteralWord) {
  const std::string paths[] = {
      "/opt/Lumavesta.app", "/home/a b/Lumavesta.app", "/x\"y", "/x$HOME", "/x${HOME}", "/x`id`", "/x$(id)",
      "/x\\y", "/x\\", "/x\\\"", "/x'y'", "/x\ny", "/x*?[a]", "/x!y", "/x;y&z|w", "/şube/Lumavesta.app",
  };
  for (const auto& p : paths) {
    const std::string text = Updater::script("/w", p, 1);
    const auto from = text.find("\nrm -rf ") + 1, to = text.find("\" && COPIED=1\n", from);
    ASSERT_NE(to, std::string::npos) << text;
    const std::string clear = text.substr(from, text.find("\n\"", from) - from);
    auto ran = lvtest::run({"/bin/sh", "-c", "printf '%s|' " + clear.substr(7)});
    EXPECT_EQ(ran.exit, 0) << p;
    EXPECT_EQ(ran.out, p + ".eski|" + p + ".yeni|") << "path [" << p << "], line [" << clear << "]";
  }
}

// ---- Real installations ----

// Polls until cond holds or limit passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether "/bin/sh KUR" runs anywhere on the system.
bool scriptRunning(const std::string& path) {
  const std::string want = std::string("/bin/sh") + '\0' + path + '\0';
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec))
    if (readAll(e.path() / "cmdline") == want) return true;
  return false;
}

// A tree as text: every entry with its kind and content, links not followed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "mode " + std::to_string(static_cast<int>(it->status().permissions())) + ": " + readAll(it->path());
    }
  }
  return out;
}

// The stand-in terminal as a child process; it may end only after letGo().
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    char** envp = g_get_environ();
    for (const auto& [k, v] : env) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    g_strfreev(envp);
    ::close(fds[0]);
    in_ = fds[1];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Terminal() {
    letGo();
    if (!done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void letGo() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  bool running() { return !reap(); }
  // The exit status, or -1 when it does not end in time or ends by a signal.
  int exitStatus(std::chrono::seconds limit = 30s) {
    if (!waitFor([&] { return reap(); }, limit)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool reap() {
    if (!done_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// A tmpfs for folders that must run out of room, gone when the object goes.
class SmallFs {
 public:
  SmallFs(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFs() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path at_;
  bool ok_ = false;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {tmpdir, data}) fs::create_directories(d);
    auto ran = lvtest::run({tool, "keygen", keys});
    ASSERT_EQ(ran.exit, 0) << ran.err;
  }

  // A bundle like the installed one: launcher, version file, resources with the update key, the
  // built lumavesta-tool in bin/ (through a launcher of its own: the binary is large), and for the
  // running one the stand-in terminal in bin/.
  void makeBundle(const fs::path& dir, const std::string& tag, bool withTerminal, const std::string& version = "") {
    fs::create_directories(dir / "Resources");
    fs::create_directories(dir / "bin");
    // The package's bundle carries the version it is installed as; every launcher reports.
    writeAll(dir / "Info.json", R"({"CFBundleShortVersionString": ")" +
                                    (version.empty() ? withTerminal ? "1.0.0" : "2.0.0" : version) + "\"}");
    writeAll(dir / "AppRun", "#!/bin/sh\necho " + tag + " >> '" + marker + "'\numask >> '" + masks + "'\n" + reports,
             fs::perms(0755));
    fs::copy_file(keys + "/update.pub", dir / "Resources/update.pub");
    writeAll(dir / "Resources/tag.txt", tag + "\n");
    fs::create_symlink("tag.txt", dir / "Resources/tag-link");
    writeAll(dir / "bin/lumavesta-tool", "#!/bin/sh\nexec '" + tool + "' \"$@\"\n", fs::perms(0755));
    if (withTerminal) {
      fs::copy_file(LV_STANDIN, dir / "bin/lumavesta");
      fs::permissions(dir / "bin/lumavesta", fs::perms(0755));
    }
  }

  // zip -r -y of entries, run inside folder.
  void zip(const fs::path& folder, const std::string& zipFile, const std::vector<std::string>& entries,
           const char* opts = "-q -r -y") {
    std::vector<std::string> argv{"/bin/sh", "-c", std::string("cd \"$1\" && shift && exec zip ") + opts + " \"$@\"",
                                  "sh", folder.string(), zipFile};
    argv.insert(argv.end(), entries.begin(), entries.end());
    auto ran = lvtest::run(argv);
    ASSERT_EQ(ran.exit, 0) << ran.err;
  }

  std::string sign(const std::string& package) {
    auto ran = lvtest::run({tool, "sign", "--key", keys + "/update.key", package});
    EXPECT_EQ(ran.exit, 0) << ran.err;
    return ran.out.substr(0, ran.out.find('\n'));
  }

  // The stand-in terminal in bundle b, installing package as version 2.0.0.
  std::unique_ptr<Terminal> start(const fs::path& b, const std::string& package, const std::string& sig,
                                  const std::string& tmpDir, std::vector<std::string> wrap = {}) {
    wrap.insert(wrap.end(), {(b / "bin/lumavesta").string(), "2.0.0", package, sig});
    std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", tmpDir}, {"XDG_DATA_HOME", data}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<Terminal>(wrap, env);
  }

  std::string log() const { return readAll(data + "/Lumavesta/garson-log.txt"); }

  // The work folder under tmpDir, the one with a real script where a test left others; empty
  // when there is none.
  static std::string work(const std::string& tmpDir) {
    std::string found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmpDir, ec)) {
      if (e.path().filename().string().rfind("Lumavesta-guncelleme-", 0) != 0) continue;
      if (found.empty() || readAll(e.path() / "kur.sh").rfind("#!/bin/sh\n", 0) == 0) found = e.path().string();
    }
    return found;
  }

  struct Run {
    int exit = -1;
    std::string work;
  };
  // One whole installation: the terminal installs, quits and ends once the script has started;
  // returns when the script is over. check runs while the terminal still lives.
  Run install(const fs::path& b, const std::string& package, const std::string& sig,
              const std::function<void(const std::string& work)>& check = {}, std::string tmpDir = {}) {
    if (tmpDir.empty()) tmpDir = tmpdir;
    Run r;
    fs::remove(data + "/Lumavesta/garson-log.txt");
    auto terminal = start(b, package, sig, tmpDir);
    if (!waitFor([&] { return log().find("güncelleme 2.0.0 kuruluyor") != std::string::npos || !terminal->running(); })) {
      ADD_FAILURE() << "the installation did not start";
      return r;
    }
    // A terminal that did not start the installer leaves nothing in the temporary folder.
    const bool installing = log().find("güncelleme 2.0.0 kuruluyor") != std::string::npos;
    r.work = work(tmpDir);
    EXPECT_EQ(r.work.empty(), !installing) << "work folder [" << r.work << "] in " << tmpDir;
    if (check && installing) check(r.work);
    terminal->letGo();
    r.exit = terminal->exitStatus();
    EXPECT_TRUE(waitFor([&] { return !scriptRunning(r.work + "/kur.sh"); })) << "the script did not end";
    return r;
  }

  // Waits until the launchers' marker holds want, and answers what it holds. A launcher started
  // by the script's last steps may write after the script itself has ended.
  std::string started(const std::string& want) {
    waitFor([&] { return readAll(marker) == want; }, 10s);
    return readAll(marker);
  }

  std::vector<std::pair<std::string, std::string>> extraEnv;  // for the stand-in terminal
  static constexpr char reports[] = "[ -n \"$LUMAVESTA_RAPOR\" ] && : > \"$LUMAVESTA_RAPOR\"\n";
  lvtest::TempDir tmp;
  const std::string tool = LV_TOOL;
  const std::string keys = tmp.file("keys"), marker = tmp.file("marker"), tmpdir = tmp.file("tmp"),
                    data = tmp.file("data"), masks = tmp.file("masks");
};

TEST_F(Install, ReleasedPackageReplacesTheBundleAndStartsIt) {
  // A terminal whose environment happens to hold the names the script uses for itself: a good
  // update is still kept, not rolled back.
  ::setenv("BACK", "1", 1);
  ::setenv("REPORT", tmp.file("no-report").c_str(), 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("BACK");
      ::unsetenv("REPORT");
    }
  } unset;
  // A terminal with a mask of its own: the new version runs with it, while what the script makes
  // in the data folder is the user's alone.
  const mode_t mask = ::umask(027);
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{mask};
  // Spaces, quotes, dollar signs, backquotes and backslashes in the bundle and the work folder.
  for (const std::string parent : {"plain", "a b\"c$d`e`\\f"}) {
    SCOPED_TRACE("bundle and temporary folder: " + parent);
    fs::remove(marker);
    fs::remove(masks);
    fs::remove(data + "/Lumavesta/" + Updater::lockFile);
    const fs::path b = fs::path(tmp.path()) / parent / "Lumavesta.app";
    const std::string workParent = tmp.file("tmp-" + parent);
    fs::create_directories(workParent);
    makeBundle(b, "old", true);
    const auto before = tree(b);
    fs::create_directories(tmp.file("new"));
    makeBundle(tmp.file("new") + "/Lumavesta.app", "new", false);
    const std::string out = tmp.file("out-" + std::to_string(parent.size()));
    auto ran = lvtest::run({tool, "release", "--key", keys + "/update.key", "--version", "2.0.0", "--base-url",
                            "https://guncelleme.example/", tmp.file("new") + "/Lumavesta.app", out});
    ASSERT_EQ(ran.exit, 0) << ran.err;
    auto manifest = nlohmann::json::parse(readAll(out + "/orbeno-terminal/latest.json"));
    const std::string name = std::string("Lumavesta-2.0.0-") + Updater::platformKey + ".zip";
    EXPECT_EQ(manifest["version"], "2.0.0");
    EXPECT_EQ(manifest["platforms"][Updater::platformKey]["url"], "https://guncelleme.example/orbeno-terminal/" + name);
    const std::string package = out + "/orbeno-terminal/" + name;

    auto r = install(b, package, manifest["platforms"][Updater::platformKey]["signature"], [&](const std::string& w) {
      // Extracted, and waiting for the terminal: the bundle is untouched meanwhile.
      EXPECT_TRUE(waitFor([&] { return fs::exists(w + "/acik/Lumavesta.app/AppRun"); }));
      std::this_thread::sleep_for(1200ms);  // more than two of the script's probes
      EXPECT_EQ(tree(b), before);
      EXPECT_FALSE(fs::exists(b.string() + ".eski"));
      EXPECT_EQ(readAll(w + "/paket.zip"), readAll(package));
      EXPECT_FALSE(fs::exists(marker));
    }, workParent);
    EXPECT_EQ(r.exit, 0) << "the terminal quits through its main loop";
    ASSERT_EQ(fs::path(r.work).parent_path(), fs::path(workParent));
    auto stamp = std::stoll(fs::path(r.work).filename().string().substr(21));
    EXPECT_LE(std::abs(stamp - static_cast<long long>(std::time(nullptr))), 60) << r.work;
    EXPECT_EQ(started("new\n"), "new\n");
    EXPECT_TRUE(waitFor([&] { return !readAll(masks).empty(); }, 10s));
    EXPECT_EQ(readAll(masks), "0027\n");
    EXPECT_EQ(fs::status(data + "/Lumavesta/" + Updater::lockFile).permissions(), fs::perms(0600));
    EXPECT_EQ(readAll(b / "Resources/tag.txt"), "new\n");
    EXPECT_EQ(nlohmann::json::parse(readAll(b / "Info.json"))["CFBundleShortVersionString"], "2.0.0");
    EXPECT_EQ(fs::read_symlink(b / "Resources/tag-link"), "tag.txt");
    EXPECT_EQ(fs::status(b / "AppRun").permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(b.string() + ".eski"));
    EXPECT_FALSE(fs::exists(b.string() + ".yeni"));
    EXPECT_FALSE(fs::exists(r.work));
    auto logLines = lines(log());
    ASSERT_EQ(logLines.size(), 1u) << log();
    EXPECT_EQ(logLines[0].substr(22), "güncelleme 2.0.0 kuruluyor");
    fs::remove_all(tmp.file("new"));
  }
}

// A backup and a half-made copy left by a run that was cut short go before the copy is made.
TEST_F(Install, LeftoverBackupAndCopyAreRemovedFirst) {
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  for (const char* left : {".eski", ".yeni"}) {
    fs::create_directories(b.string() + left + "/bin");
    writeAll(b.string() + left + "/bin/stale", "from an interrupted run");
  }
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});

  auto r = install(b, tmp.file("paket.zip"), sign(tmp.file("paket.zip")));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(started("new\n"), "new\n");
  EXPECT_EQ(readAll(b / "Resources/tag.txt"), "new\n");
  EXPECT_FALSE(fs::exists(b.string() + ".eski"));
  EXPECT_FALSE(fs::exists(b.string() + ".yeni"));
  EXPECT_FALSE(fs::exists(b / "bin/stale"));
  EXPECT_FALSE(fs::exists(r.work));
}

// Another account prepares work folders and links in the temporary folder ahead of time, with a
// bundle that sorts first and a script of its own: none of it is used or touched, and the real
// work folder is new and private.
TEST_F(Install, FoldersPlantedByAnotherUserAreNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as nobody";
  // A shared temporary folder, as /tmp is, that nobody can reach: the test's own folders are
  // opened for passing through, nothing above them.
  fs::path top;
  for (fs::path p = tmpdir; p.has_relative_path(); p = p.parent_path())
    if (p.filename().string().rfind("lv-", 0) == 0) top = p;
  for (fs::path p = tmpdir; !top.empty() && p.has_relative_path() && p != top.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(tmpdir, fs::perms(01777));
  if (lvtest::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-w", tmpdir}).exit != 0)
    GTEST_SKIP() << "nobody cannot reach " << tmpdir;
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});

  const auto now = static_cast<long long>(std::time(nullptr));
  std::string plant = "umask 022; cd \"$1\" || exit 1; for s in $(seq " + std::to_string(now - 1) + " " +
                      std::to_string(now + 20) + "); do\n"
                      "  for w in Lumavesta-guncelleme-$s Lumavesta-guncelleme-$s-AAAAAA; do\n"
                      "    mkdir -p $w/acik/0.app && chmod 777 $w $w/acik || exit 1\n"
                      "    printf '#!/bin/sh\\necho planted >> \"%s\"\\n' \"$2\" > $w/acik/0.app/AppRun\n"
                      "    chmod 755 $w/acik/0.app/AppRun; printf 'echo planted >> \"%s\"\\n' \"$2\" > $w/kur.sh\n"
                      "  done\n"
                      "  ln -s /etc Lumavesta-guncelleme-$s-BBBBBB\n"
                      "done";
  auto ran = lvtest::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", plant,
                          "plant", tmpdir, marker});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  const auto planted = tree(tmpdir);

  auto r = install(b, tmp.file("paket.zip"), sign(tmp.file("paket.zip")), [&](const std::string& w) {
    struct stat st {};
    ASSERT_EQ(::lstat(w.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << w;
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(planted.count(fs::path(w).filename().string()), 0u) << "a planted folder was used";
    // Nobody can put anything into it now.
    auto swap = lvtest::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                             "ln -sf /etc/passwd \"$1/kur.sh.x\" || touch \"$1/x\"", "swap", w});
    EXPECT_NE(swap.exit, 0);
  });
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(started("new\n"), "new\n");
  EXPECT_EQ(readAll(b / "Resources/tag.txt"), "new\n");
  EXPECT_FALSE(fs::exists(r.work));
  EXPECT_EQ(tree(tmpdir), planted) << "a planted folder was changed";
}

// A signed package that holds no bundle, several, or one of another version: nothing is written
// outside the work folder, which goes, nothing is started, and the terminal keeps running.
TEST_F(Install, PackagesThatAreNotVersionVAreNotInstalled) {
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  const auto before = tree(b);
  struct Row {
    const char* what;
    std::function<void(const fs::path& dir)> make;  // the package's top level
    std::string why;                                 // the reason the log line gives
  } rows[] = {
      {"another version (an older release under a new number)",
       [&](const fs::path& d) {
         makeBundle(d / "Lumavesta.app", "new", false);
         writeAll(d / "Lumavesta.app/Info.json", R"({"CFBundleShortVersionString": "1.9.0"})");
       },
       "paketteki sürüm 1.9.0"},
      {"no bundle", [&](const fs::path& d) { makeBundle(d / "Lumavesta", "new", false); }, "paketteki sürüm yok"},
      {"two bundles, a planted one first",
       [&](const fs::path& d) {
         makeBundle(d / "0.app", "planted", false);
         makeBundle(d / "Lumavesta.app", "new", false);
       },
       "paketteki sürüm yok"},
      {"no AppRun",
       [&](const fs::path& d) {
         makeBundle(d / "Lumavesta.app", "new", false);
         fs::remove(d / "Lumavesta.app/AppRun");
       },
       "pakette çalıştırılabilir AppRun yok"},
      {"a version the rule reads as older (2.0 offered as 2.0.0 would be offered again once installed)",
       [&](const fs::path& d) {
         makeBundle(d / "Lumavesta.app", "new", false);
         writeAll(d / "Lumavesta.app/Info.json", R"({"CFBundleShortVersionString": "2.0"})");
       },
       "paketteki sürüm 2.0"},
      {"no Info.json",
       [&](const fs::path& d) {
         makeBundle(d / "Lumavesta.app", "new", false);
         fs::remove(d / "Lumavesta.app/Info.json");
       },
       "paketteki sürüm yok"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = tmp.file("pkg" + std::to_string(++n)), zipFile = dir + ".zip";
    fs::create_directories(dir);
    row.make(dir);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename().string());
    zip(dir, zipFile, top);
    fs::remove(data + "/Lumavesta/garson-log.txt");
    fs::remove(marker);

    auto terminal = start(b, zipFile, sign(zipFile), tmpdir);
    EXPECT_EQ(terminal->exitStatus(), 10) << "install() answers false and the terminal is not asked to quit";
    auto logLines = lines(log());
    ASSERT_EQ(logLines.size(), 1u) << log();
    EXPECT_EQ(logLines[0].substr(22), "güncelleme 2.0.0 kurulmadı: " + row.why);
    EXPECT_EQ(tree(b), before);
    EXPECT_TRUE(work(tmpdir).empty()) << "the work folder stayed";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(marker)) << "something was started";
  }
}

// The copy runs out of room part-way: the half-made copy goes and the old bundle stays whole in
// its place, never swapped for the half-made one, also when the terminal's environment happens to
// hold the name the script uses for a whole copy.
TEST_F(Install, CopyFailingPartWayKeepsTheOldBundle) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  extraEnv = {{"COPIED", "1"}};
  const fs::path b = tmp.file("small/Lumavesta.app");
  makeBundle(tmp.file("stage/Lumavesta.app"), "old", true);
  uintmax_t oldBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.file("stage")))
    if (e.is_regular_file()) oldBytes += (e.file_size() / 4096 + 1) * 4096;
  SmallFs small(tmp.file("small"), "size=" + std::to_string(oldBytes + 256 * 1024));
  ASSERT_TRUE(small.ok()) << "cannot mount a tmpfs at " << tmp.file("small");
  fs::copy(tmp.file("stage/Lumavesta.app"), b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto before = tree(b);

  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  std::string big(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeAll(tmp.file("new/Lumavesta.app/Resources/big.bin"), big);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});

  auto r = install(b, tmp.file("paket.zip"), sign(tmp.file("paket.zip")));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(started("old\n"), "old\n");
  EXPECT_EQ(tree(b), before);
  EXPECT_FALSE(fs::exists(b.string() + ".eski"));
  EXPECT_FALSE(fs::exists(b.string() + ".yeni"));
  EXPECT_FALSE(fs::exists(r.work));
  // Recorded as a failed start is: the same version is not fetched and tried at every start.
  EXPECT_EQ(Updater::refusal("2.0.0", data + "/Lumavesta"), Updater::Refusal::refused);
  EXPECT_EQ(readAll(data + "/Lumavesta/" + Updater::notPlacedFile), "2.0.0\n");
}

// A copy that cannot even begin: the copy's place B.yeni holds a folder that cannot be removed
// (planted by someone and made read-only by a mount). The old bundle runs on, untouched, and the
// version is recorded as refused with the time, as after a rollback, with its own note; nothing
// is noted as rolled back.
TEST_F(Install, AFailedCopyIsRecordedLikeARollback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  const auto before = tree(b);
  const std::string planted = b.string() + ".yeni";
  fs::create_directories(planted + "/bin");
  writeAll(planted + "/bin/lumavesta-tool", "#!/bin/sh\necho planted >> '" + marker + "'\n", fs::perms(0755));
  ASSERT_EQ(::mount(planted.c_str(), planted.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{planted};
  ASSERT_EQ(::mount(nullptr, planted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});
  auto r = install(b, tmp.file("paket.zip"), sign(tmp.file("paket.zip")));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(started("old\n"), "old\n");
  EXPECT_EQ(tree(b), before);
  EXPECT_FALSE(fs::exists(r.work));
  const std::string record = readAll(data + "/Lumavesta/" + Updater::refusedFile);
  ASSERT_EQ(record.rfind("2.0.0 ", 0), 0u) << record;
  EXPECT_LE(std::abs(std::stoll(record.substr(6)) - static_cast<long long>(std::time(nullptr))), 120) << record;
  EXPECT_EQ(Updater::refusal("2.0.0", data + "/Lumavesta"), Updater::Refusal::refused);
  EXPECT_EQ(readAll(data + "/Lumavesta/" + Updater::notPlacedFile), "2.0.0\n");
  EXPECT_FALSE(fs::exists(data + "/Lumavesta/" + Updater::rolledBackFile));
  for (const char* f : {Updater::refusedFile, Updater::notPlacedFile})
    EXPECT_EQ(fs::status(data + "/Lumavesta/" + f).permissions(), fs::perms(0600)) << f;
}

// Replaces every occurrence of a placeholder entry name by a name of the same length.
void renameEntry(const std::string& zipFile, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = readAll(zipFile);
  int n = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++n)
    bytes.replace(at, from.size(), to);
  ASSERT_GE(n, 2) << "the name is in the local header and the central directory";
  writeAll(zipFile, bytes);
}

// Entries that try to leave the work folder never write outside it; the installation either goes
// on with them kept inside, or stops at the extraction.
TEST_F(Install, ZipEntriesStayInsideTheWorkFolder) {
  const std::string root = tmp.path();
  struct Row {
    const char* name;
    std::string outside;  // the file the entry aims at
    std::function<void(const std::string& zipFile)> add;
    bool installs;
  } rows[] = {
      {"../ components", root + "/pwned",
       [&](const std::string& z) {
         // {W}/acik/../../../pwned is the test folder's pwned.
         fs::create_directories(tmp.file("evil/zz/zz/zz"));
         writeAll(tmp.file("evil/zz/zz/zz/pwned"), "x");
         zip(tmp.file("evil"), z, {"zz/zz/zz/pwned"}, "-q -D");
         renameEntry(z, "zz/zz/zz/pwned", "../../../pwned");
       },
       true},
      {"an absolute path", root + "/abs.txt",
       [&](const std::string& z) {
         const std::string target = root + "/abs.txt", placeholder = "Z" + target.substr(1);
         fs::create_directories(fs::path(tmp.file("evil")) / fs::path(placeholder).parent_path());
         writeAll(tmp.file("evil/" + placeholder), "x");
         zip(tmp.file("evil"), z, {placeholder}, "-q -D");
         renameEntry(z, placeholder, target);
       },
       false},
      {"a link out, then a file through it", root + "/through",
       [&](const std::string& z) {
         fs::create_directories(tmp.file("evil/a"));
         fs::create_symlink("../../..", tmp.file("evil/a/esc"));
         zip(tmp.file("evil/a"), z, {"esc"});
         fs::create_directories(tmp.file("evil/b/esc"));
         writeAll(tmp.file("evil/b/esc/through"), "x");
         zip(tmp.file("evil/b"), z, {"esc/through"});
       },
       false},
  };
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(b);
    makeBundle(b, "old", true);
    const auto before = tree(b);
    fs::remove(marker);
    fs::remove_all(tmp.file("evil"));
    fs::remove(tmp.file("paket.zip"));
    zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});
    row.add(tmp.file("paket.zip"));

    auto r = install(b, tmp.file("paket.zip"), sign(tmp.file("paket.zip")));
    EXPECT_EQ(r.exit, row.installs ? 0 : 10) << "a failed extraction keeps the terminal running";
    EXPECT_FALSE(fs::exists(row.outside)) << row.outside;
    if (row.installs) {
      EXPECT_EQ(started("new\n"), "new\n");
      EXPECT_EQ(readAll(b / "Resources/tag.txt"), "new\n");
      EXPECT_FALSE(fs::exists(r.work));
    } else {
      // The extraction failed before the quit: nothing swapped, nothing started, nothing left.
      EXPECT_EQ(tree(b), before);
      EXPECT_FALSE(fs::exists(marker));
      EXPECT_TRUE(r.work.empty()) << r.work;
    }
  }
}

// install() itself fails: one log line, no quit, and nothing it wrote is left behind.
TEST_F(Install, FailuresToStartAreLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and a private mount namespace";
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  const auto before = tree(b);
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});
  const std::string sig = sign(tmp.file("paket.zip"));
  // Entries of the package: with the tmpfs's root, the work folder, paket.zip and acik, this
  // many files and folders fill a tmpfs before kur.sh.
  const int entries = static_cast<int>(lines(lvtest::run({"unzip", "-Z1", tmp.file("paket.zip")}).out).size());

  // A tmpfs with room for this many files and folders, its own root included.
  struct Row {
    const char* name;
    int inodes;  // 0: an ordinary folder
    std::vector<std::string> wrap;
  } rows[] = {
      {"work folder cannot be made", 1, {}},
      {"paket.zip cannot be written", 2, {}},
      {"the package cannot be extracted (the disk is full)", 3, {}},
      {"kur.sh cannot be written", 4 + entries, {}},
      {"/bin/sh cannot be started",
       0,
       {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind /dev/null /bin/sh && exec \"$0\" \"$@\""}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(data + "/Lumavesta/garson-log.txt");
    const std::string t = tmp.file("t" + std::to_string(++n));
    std::optional<SmallFs> small;
    if (row.inodes) {
      small.emplace(t, "size=1m,nr_inodes=" + std::to_string(row.inodes));
      ASSERT_TRUE(small->ok());
    } else {
      fs::create_directories(t);
    }
    auto terminal = start(b, tmp.file("paket.zip"), sig, t, row.wrap);
    EXPECT_EQ(terminal->exitStatus(), 10) << "install() answers false and the terminal is not asked to quit";
    auto logLines = lines(log());
    ASSERT_EQ(logLines.size(), 1u) << log();
    const std::string prefix = "güncelleme kurulamadı: ";
    EXPECT_EQ(logLines[0].substr(22, prefix.size()), prefix) << logLines[0];
    EXPECT_GT(logLines[0].size(), 22 + prefix.size() + 5) << "an error description follows";
    EXPECT_EQ(work(t), "") << "left in the temporary folder";
    EXPECT_EQ(tree(b), before);
  }
}

// Why an extraction failed decides whether the version is tried again: a damaged archive stays
// damaged, an extraction without room may pass at the next check. Nothing is started either way,
// and the work folder goes with its object.
TEST_F(Install, ExtractionFailuresTellTheArchiveFromThePlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});
  std::string damaged = readAll(tmp.file("paket.zip"));
  damaged.resize(damaged.size() / 2);
  struct Row {
    const char* what;
    std::string bytes;
    bool room;
    Updater::Cause cause;
  } rows[] = {
      {"an archive cut in half", damaged, true, Updater::Cause::package},
      {"not an archive at all", "PK a package", true, Updater::Cause::package},
      {"no room to extract a sound archive", readAll(tmp.file("paket.zip")), false, Updater::Cause::local},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string w;
    {
      Updater::Work work;
      ASSERT_TRUE(work.ok()) << work.error();
      w = work.path();
      writeAll(work.package(), r.bytes);
      std::optional<SmallFs> full;
      if (!r.room) {
        full.emplace(w + "/acik", "size=1m,nr_inodes=1");
        ASSERT_TRUE(full->ok());
      }
      int quits = 0;
      auto got = Updater::install("2.0.0", work, tmp.file("opt/Lumavesta.app"), [&] { ++quits; });
      EXPECT_EQ(got.cause, r.cause) << got.line;
      EXPECT_EQ(got.line.rfind("güncelleme kurulamadı: ", 0), 0u) << got.line;
      EXPECT_EQ(quits, 0);
      EXPECT_FALSE(fs::exists(w + "/kur.sh"));
    }
    EXPECT_FALSE(fs::exists(w)) << "the work folder stayed";
  }
}

TEST_F(Install, BadSignatureWritesNothing) {
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});
  std::string sig = sign(tmp.file("paket.zip"));
  sig[10] = sig[10] == 'A' ? 'B' : 'A';
  auto terminal = start(b, tmp.file("paket.zip"), sig, tmpdir);
  EXPECT_EQ(terminal->exitStatus(), 11);
  EXPECT_TRUE(work(tmpdir).empty());
  EXPECT_EQ(log(), "");
}

// Two terminals of the same user on one bundle install the same update: the second swap waits
// until the first one's new version has reported, so the two never run at once.
TEST_F(Install, TwoTerminalsOnOneBundleSwapInTurn) {
  const fs::path b = tmp.file("opt/Lumavesta.app");
  makeBundle(b, "old", true);
  makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
  writeAll(tmp.file("new/Lumavesta.app/AppRun"),
           "#!/bin/sh\necho begin >> '" + marker + "'\nsleep 1\necho end >> '" + marker + "'\n" + reports,
           fs::perms(0755));
  zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});
  const std::string sig = sign(tmp.file("paket.zip"));

  auto one = start(b, tmp.file("paket.zip"), sig, tmpdir);
  auto two = start(b, tmp.file("paket.zip"), sig, tmpdir);
  ASSERT_TRUE(waitFor([&] { return lines(log()).size() >= 2 || !one->running() || !two->running(); })) << log();
  one->letGo();
  two->letGo();
  EXPECT_EQ(one->exitStatus(), 0);
  EXPECT_EQ(two->exitStatus(), 0);
  EXPECT_TRUE(waitFor([&] { return lines(readAll(marker)).size() >= 4 && work(tmpdir).empty(); }, 60s))
      << readAll(marker);
  EXPECT_EQ(readAll(marker), "begin\nend\nbegin\nend\n");
  EXPECT_EQ(readAll(b / "Resources/tag.txt"), "new\n");
  EXPECT_FALSE(fs::exists(b.string() + ".eski"));
  for (const auto& l : lines(log())) EXPECT_EQ(l.substr(22), "güncelleme 2.0.0 kuruluyor");
}

// A release that does not come up: its launcher ends at once, or it runs and never reports. The
// script ends what it started, puts the old bundle back, starts it, and records the version as
// refused, with a note for the old version's next start.
TEST_F(Install, AReleaseThatDoesNotComeUpIsRolledBack) {
  extraEnv = {{"LV_TEST_UPDATE_REPORT", "3"}};  // seconds the script waits for the report
  const std::string pidFile = tmp.file("new.pid");
  struct Row {
    const char* what;
    std::string appRun;
  } rows[] = {
      {"AppRun exits at once", "#!/bin/sh\necho new >> '" + marker + "'\nexit 3\n"},
      {"it never reports", "#!/bin/sh\necho $$ > '" + pidFile + "'\necho new >> '" + marker +
                               "'\nsleep 300 & echo $! >> '" + pidFile + "'\nexec sleep 300\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path b = tmp.file("opt/Lumavesta.app");
    fs::remove_all(tmp.file("opt"));
    fs::remove_all(tmp.file("new"));
    fs::remove_all(data + "/Lumavesta");
    fs::remove(marker);
    fs::remove(pidFile);
    makeBundle(b, "old", true);
    const auto before = tree(b);
    makeBundle(tmp.file("new/Lumavesta.app"), "new", false);
    writeAll(tmp.file("new/Lumavesta.app/AppRun"), row.appRun, fs::perms(0755));
    fs::remove(tmp.file("paket.zip"));
    zip(tmp.file("new"), tmp.file("paket.zip"), {"Lumavesta.app"});

    const auto t0 = std::chrono::steady_clock::now();
    auto r = install(b, tmp.file("paket.zip"), sign(tmp.file("paket.zip")));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(started("new\nold\n"), "new\nold\n");
    std::printf("  [ rollback ] %s: old version started again %.1f s after the quit\n", row.what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(tree(b), before);
    EXPECT_FALSE(fs::exists(b.string() + ".eski"));
    EXPECT_FALSE(fs::exists(b.string() + ".yeni"));
    EXPECT_FALSE(fs::exists(r.work));
    // The version and the time of its failed start.
    const std::string record = readAll(data + "/Lumavesta/" + Updater::refusedFile);
    ASSERT_EQ(record.rfind("2.0.0 ", 0), 0u) << record;
    EXPECT_LE(std::abs(std::stoll(record.substr(6)) - static_cast<long long>(std::time(nullptr))), 120) << record;
    EXPECT_EQ(Updater::refusal("2.0.0", data + "/Lumavesta"), Updater::Refusal::refused);
    EXPECT_EQ(readAll(data + "/Lumavesta/" + Updater::rolledBackFile), "2.0.0\n");
    for (const char* f : {Updater::refusedFile, Updater::rolledBackFile, Updater::lockFile})
      EXPECT_EQ(fs::status(data + "/Lumavesta/" + f).permissions(), fs::perms(0600)) << f;
    for (const auto& pid : lines(readAll(pidFile))) {
      // Gone, or a zombie that only waits for its reaper. A killed process may take a moment to
      // die after the script that killed it has ended.
      EXPECT_TRUE(waitFor([&] {
        const std::string stat = readAll("/proc/" + pid + "/stat");
        return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
      }, 10s)) << "process " << pid << " still runs";
    }
  }
}

// A power cut at any step of the installer: the real script is ended with SIGKILL right after each
// of its lines in turn (a line "kill -KILL $$" put after it), for a release that reports and for
// one that never does, and once with the tool ended in the middle of its copy (a file size limit
// stops it with SIGXFSZ part-way through a file). Every time a whole, startable bundle of the old
// or the new version is at B, the one each row names, and the next installation, run as the next
// update would run it, goes through and leaves neither a backup nor a copy behind.
struct KillPoint {
  const char* line;  // how the script's line after which it is killed begins
  // The version at B then, for a release that reports and for one that does not ("": the same,
  // as the release has not been started yet).
  const char* reported;
  const char* silent;
};
constexpr char oldV[] = "1.0.0", newV[] = "2.0.0", nextV[] = "3.0.0";
constexpr KillPoint killPoints[] = {
    {"#!/bin/sh", oldV, ""},
    {"unset COPIED", oldV, ""},
    {"U=$(umask)", oldV, ""},
    {"APP=", oldV, ""},
    {"while kill -0", oldV, ""},
    {"command exec 9>>", oldV, ""},
    {"rm -rf", oldV, ""},
    {"\"", oldV, ""},  // the copy
    {"[ -n \"$COPIED\" ]", newV, ""},  // the exchange
    {"[ -n \"$REPORT\" ] && { mv", newV, ""},
    {"[ -z \"$REPORT\" ] && rm", newV, ""},
    {"[ -z \"$REPORT\" ] && printf", newV, ""},
    {"(umask $U;", newV, newV},
    {"n=0;", newV, newV},
    {"[ -n \"$REPORT\" ] && [ ! -e", newV, newV},
    {"[ -n \"$BACK\" ] && {", newV, newV},
    {"[ -n \"$BACK\" ] && \"", newV, oldV},  // the exchange back
    {"[ -n \"$BACK\" ] && printf", newV, oldV},
    {"[ -n \"$BACK\" ] && (umask", newV, oldV},
    {"[ -n \"$REPORT\" ] && [ -z", newV, oldV},
    {"rm -rf", newV, oldV},
};

class ScriptKilled : public Install {
 protected:
  ScriptKilled() {
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    // A process that has ended, as the terminal has by the time the script goes on.
    gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
  }

  // A whole bundle of each version; AppRun of the release that never reports ends at once.
  fs::path source(const std::string& v, bool up) {
    const fs::path s = tmp.file("src-" + v + (up ? "" : "-silent") + "/Lumavesta.app");
    if (fs::exists(s)) return s;
    makeBundle(s, v, v == oldV, v);
    if (v != oldV) writeAll(s / "Resources/big.bin", big);
    if (!up) writeAll(s / "AppRun", "#!/bin/sh\necho silent >> '" + marker + "'\nexit 3\n", fs::perms(0755));
    return s;
  }

  // Runs the script of an update to version v, with extra lines after the given ones (0: after
  // none); answers whether it ran to its end.
  bool installer(const std::string& v, bool up, std::map<size_t, std::string> extra) {
    const std::string w = tmp.file("w" + std::to_string(++runs));
    fs::create_directories(w + "/acik");
    fs::permissions(w, fs::perms(0700));
    fs::copy(source(v, up), w + "/acik/Lumavesta.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    text = lines(Updater::script(w, b, gone, {"Lumavesta.app", v, d, 1}));
    std::string body;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i) body += text[i - 1] + "\n";
      if (extra.count(i)) body += extra[i] + "\n";
    }
    writeAll(w + "/kur.sh", body, fs::perms(0700));
    auto ran = lvtest::run({"/bin/sh", "-c", "exec /bin/sh \"$1\" >\"$1.out\" 2>&1", "sh", w + "/kur.sh"});
    return ran.exit == 0;
  }

  // The version at B, when what is there is whole: everything the version's bundle holds, byte for byte.
  std::string wholeVersion() {
    const auto at = tree(b);
    for (const std::string v : {oldV, newV})
      for (bool up : {true, false})
        if (at == tree(source(v, up))) return v;
    return "not whole: " + std::to_string(at.size()) + " entries, Info.json " + readAll(b / "Info.json");
  }

  // The old version installed at B, nothing beside it.
  void reset() {
    for (const auto& p : {b.string(), b.string() + ".eski", b.string() + ".yeni", d}) fs::remove_all(p);
    fs::create_directories(d);
    fs::create_directories(b.parent_path());
    fs::copy(source(oldV, true), b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // After a kill, and once the next update has run.
  void check(const std::string& want) {
    EXPECT_EQ(wholeVersion(), want);
    EXPECT_EQ(nlohmann::json::parse(readAll(b / "Info.json"), nullptr, false).value("CFBundleShortVersionString", ""),
              want);
    EXPECT_EQ(fs::status(b / "AppRun").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(b / "bin/lumavesta-tool").permissions(), fs::perms(0755));
    if (want == oldV) {
      EXPECT_EQ(readAll(b / "bin/lumavesta"), readAll(LV_STANDIN));
    }
    EXPECT_TRUE(installer(nextV, true, {})) << "the next update";
    EXPECT_EQ(tree(b), tree(source(nextV, true))) << "the next update";
    EXPECT_FALSE(fs::exists(b.string() + ".eski"));
    EXPECT_FALSE(fs::exists(b.string() + ".yeni"));
  }

  const fs::path b = tmp.file("opt/Lumavesta.app");
  const std::string d = data + "/Lumavesta";
  std::string big = std::string(1024 * 1024, '\0');
  pid_t gone = -1;
  int runs = 0;
  std::vector<std::string> text;  // the script's lines, as the last installer() wrote them
};

// One case per line of the script and kind of release: killed right after that line.
struct Kill {
  bool up;   // a release that reports
  size_t k;  // the line, from 1
};
std::vector<Kill> kills() {
  std::vector<Kill> out;
  for (bool up : {true, false})
    for (size_t k = 1; k <= std::size(killPoints); ++k)
      if (up || *killPoints[k - 1].silent) out.push_back({up, k});
  return out;
}

class ScriptKilledAfterLine : public ScriptKilled, public ::testing::WithParamInterface<Kill> {};

TEST_P(ScriptKilledAfterLine, LeavesAWholeBundle) {
  const auto [up, k] = GetParam();
  const KillPoint& step = killPoints[k - 1];
  reset();
  EXPECT_FALSE(installer(newV, up, {{k, "kill -KILL $$"}})) << "the script was not killed";
  ASSERT_EQ(text.size(), std::size(killPoints)) << "a step for each line of the script";
  ASSERT_EQ(text[k - 1].rfind(step.line, 0), 0u) << text[k - 1];
  check(up ? step.reported : step.silent);
}

INSTANTIATE_TEST_SUITE_P(Install, ScriptKilledAfterLine, ::testing::ValuesIn(kills()),
                         [](const ::testing::TestParamInfo<Kill>& i) {
                           return std::string(i.param.up ? "reporting" : "silent") + "_" + std::to_string(i.param.k);
                         });

TEST_F(ScriptKilled, ToolKilledInTheMiddleOfItsCopy) {
  reset();
  // 32 KiB, less than big.bin
  EXPECT_FALSE(installer(newV, true, {{7, "ulimit -c 0; ulimit -f 64"}, {8, "kill -KILL $$"}}));
  ASSERT_NE(text[7].find(" copy "), std::string::npos) << text[7];
  const fs::path part = b.string() + ".yeni/Resources/big.bin";
  EXPECT_LT(fs::exists(part) ? fs::file_size(part) : 0, big.size()) << "the copy was whole";
  EXPECT_TRUE(fs::exists(b.string() + ".yeni/Resources")) << "the copy had not begun";
  check(oldV);
}

// A backup's place that cannot be cleared (someone left B.eski there, with a tool of its own, and a
// read-only mount keeps it): the old bundle is never moved into it, and a rollback never runs its
// tool. The old bundle waits at B.yeni instead, comes back from there, and goes from there after a
// good report.
TEST_F(ScriptKilled, ABackupPlaceThatCannotBeClearedIsNeverEnteredNorRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "a release that reports" : "a release that never reports");
    reset();
    fs::remove(marker);
    const std::string backup = b.string() + ".eski";
    fs::create_directories(backup + "/bin");
    writeAll(backup + "/bin/lumavesta-tool", "#!/bin/sh\necho planted >> '" + marker + "'\n", fs::perms(0755));
    const auto planted = tree(backup);
    ASSERT_EQ(::mount(backup.c_str(), backup.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{backup};
    ASSERT_EQ(::mount(nullptr, backup.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(installer(newV, up, {}));
    EXPECT_EQ(wholeVersion(), up ? newV : oldV);
    EXPECT_EQ(readAll(marker).find("planted"), std::string::npos) << readAll(marker);
    EXPECT_EQ(tree(backup), planted);
    EXPECT_FALSE(fs::exists(b.string() + ".yeni")) << "the old bundle stayed beside the one in place";
  }
}

TEST_F(ScriptKilled, WholeRuns) {
  {
    SCOPED_TRACE("a good update");
    reset();
    EXPECT_TRUE(installer(newV, true, {}));
    check(newV);
  }
  {
    SCOPED_TRACE("a rollback");
    reset();
    EXPECT_TRUE(installer(newV, false, {}));
    check(oldV);
  }
}

}  // namespace
