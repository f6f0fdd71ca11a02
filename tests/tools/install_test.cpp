// lumavesta-tool install and uninstall through the real binary, run from an unpacked release
// (the bundle that cmake --install makes) into a temporary home, and --kiosk into a folder that
// stands for the machine's root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "core/gptr.h"
#include "tests/support/cups.h"
#include "tests/support/sandbox.h"
#include "tools/install_paths.h"
#include "tools/kiosk_unit.h"
#include "updater/rollback.h"

namespace {

namespace fs = std::filesystem;

constexpr char appId[] = "app.lumavesta.Terminal";

// An unpacked release in rel/ and a home for the user in a folder of its own; home may hold
// characters that desktop entries must quote.
struct Machine {
  explicit Machine(const std::string& homeName = "home") : home(dir.file(homeName)) {
    fs::create_directories(home);
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);  // as /tmp is: the kiosk user reads the staged copy
    auto o = sandbox::run({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", release()});
    EXPECT_EQ(o.status, 0) << o.out;
  }
  std::string release() const { return dir.file("rel/Lumavesta.app"); }
  std::string installed() const { return home + "/.local/opt/Lumavesta.app"; }
  std::string entry() const { return home + "/.local/share/applications/" + appId + ".desktop"; }
  std::string autostart() const { return home + "/.config/autostart/" + appId + ".desktop"; }
  std::string data() const { return home + "/.local/share/Lumavesta"; }
  // The tool of the release (or of the installed copy), as the user; output and error together.
  sandbox::Outcome tool(std::vector<std::string> args, const std::string& bundle = {}) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", (bundle.empty() ? release() : bundle) + "/bin/lumavesta-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::Env env = {{"HOME", home}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"TMPDIR", tmp.path()}};
    env.insert(extraEnv.begin(), extraEnv.end());
    return sandbox::run(argv, env);
  }
  sandbox::Env extraEnv;  // added to every run of the tool
  void standInAppRun(const std::string& text) const {
    sandbox::writeFile(release() + "/AppRun", text);
    ::chmod((release() + "/AppRun").c_str(), 0755);
  }
  sandbox::TempDir dir;
  std::string home;
  sandbox::TempDir tmp;  // the tool's own temporary folder: tests running beside it stage in theirs
};

// What the desktop launcher runs for an entry: its Exec, unescaped and split as GLib's launcher does.
std::vector<std::string> execOf(const std::string& entry) {
  GPtr<GKeyFile> kf(g_key_file_new());
  if (!g_key_file_load_from_file(kf.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  GPtr<gchar> exec(g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr));
  gchar** argv = nullptr;
  if (!exec || !g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return {};
  std::vector<std::string> out(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  for (auto& a : out)  // the one field code a path can hold: %% stands for %
    for (size_t at = 0; (at = a.find("%%", at)) != std::string::npos; ++at) a.erase(at, 1);
  return out;
}

sandbox::Outcome validate(const std::string& entry) { return sandbox::run({"/bin/sh", "-c", "desktop-file-validate \"$0\" 2>&1", entry}); }

// A folder that stands for a kiosk machine's root, with the kiosk user nobody's home in it,
// nobody's as on a real machine (nobody's home in the password database need not exist here).
struct KioskRoot {
  KioskRoot(const Machine& m, const std::string& name) : path(m.dir.file(name)) {
    passwd* pw = ::getpwnam("nobody");
    if (!pw) throw std::runtime_error("no user nobody");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    userHome = pw->pw_dir;
    home = path + userHome;
    fs::create_directories(home);
    ::chown(home.c_str(), uid, gid);
    ::chmod(home.c_str(), 0755);
  }
  // A folder or a link in the home, made as the user would make it.
  void folder(const std::string& rel) const {
    fs::create_directory(home + "/" + rel);
    ::chown((home + "/" + rel).c_str(), uid, gid);
  }
  void link(const std::string& rel, const std::string& target) const {
    fs::create_symlink(target, home + "/" + rel);
    ::lchown((home + "/" + rel).c_str(), uid, gid);
  }
  std::string bundle() const { return home + "/.local/opt/Lumavesta.app"; }
  std::string unit() const { return path + "/etc/systemd/system/lumavesta-kiosk.service"; }
  std::string path, userHome, home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// What a folder is: its owner, mode and every entry with its owner, mode, size and (when small) content.
std::string describe(const std::string& dir) {
  std::string out;
  auto one = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out += p.string() + " missing\n";
      return;
    }
    out += p.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode) && st.st_size < 64) out += " " + sandbox::readFile(p).value_or("");
    out += "\n";
  };
  one(dir);
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  for (auto& n : names) one(n);
  return out;
}

// Names in the tool's temporary folder that an install --kiosk stages the bundle in.
std::vector<std::string> stages(const Machine& m) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(m.tmp.path()))
    if (e.path().filename().string().rfind("lumavesta-kurulum-", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InstallTool, InstallsForTheUserWithEntriesThatValidate) {
  for (std::string homeName : {"home", "ev $HOME \"ş\" `x` %u"}) {
    SCOPED_TRACE(homeName);
    Machine m(homeName);
    auto o = m.tool({"install", "--autostart"});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    EXPECT_NE(o.out.find("installed Lumavesta " LV_VERSION " in " + m.installed()), std::string::npos) << o.out;
    EXPECT_TRUE(fs::exists(m.installed() + "/bin/lumavesta"));
    EXPECT_TRUE(fs::exists(m.home + "/.local/share/icons/hicolor/256x256/apps/" + appId + ".png"));
    EXPECT_TRUE(fs::exists(m.home + "/.local/share/icons/hicolor/scalable/apps/" + appId + ".svg"));
    for (const auto& e : {m.entry(), m.autostart()}) {
      auto v = validate(e);
      EXPECT_EQ(v.status, 0) << e << ": " << v.out;
      EXPECT_EQ(v.out, "") << e;
      EXPECT_EQ(execOf(e), std::vector<std::string>{m.installed() + "/AppRun"}) << *sandbox::readFile(e);
    }
  }
  // The bundle's own entry, for a desktop that reads it in place, starts the default place.
  Machine m;
  EXPECT_EQ(validate(m.release() + "/" + appId + ".desktop").out, "");
  auto own = execOf(m.release() + "/" + appId + ".desktop");
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[2], "exec \"$HOME/.local/opt/Lumavesta.app/AppRun\"");
}

TEST(InstallTool, UninstallKeepsTheDataAndReinstallReplacesTheBundle) {
  Machine m;
  ASSERT_EQ(m.tool({"install", "--autostart"}).status, 0);
  fs::create_directories(m.data());
  sandbox::writeFile(m.data() + "/server.txt", "10.77.1.2:8095");
  sandbox::writeFile(m.installed() + "/stray", "left by hand");

  // Again over the installed copy: a clean copy, no side folders, the data as it was.
  auto again = m.tool({"install"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(fs::exists(m.installed() + "/stray"));
  EXPECT_FALSE(fs::exists(m.installed() + ".new"));
  EXPECT_FALSE(fs::exists(m.installed() + ".old"));
  EXPECT_FALSE(fs::exists(m.autostart())) << "install without --autostart takes the autostart entry away";
  EXPECT_EQ(sandbox::readFile(m.data() + "/server.txt"), "10.77.1.2:8095");

  // The installed copy's own tool installs in place.
  EXPECT_EQ(m.tool({"install", "--autostart"}, m.installed()).status, 0);
  EXPECT_TRUE(fs::exists(m.installed() + "/bin/lumavesta"));

  auto gone = m.tool({"uninstall"}, m.installed());
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_EQ(std::count(gone.out.begin(), gone.out.end(), '\n'), 1) << gone.out;
  EXPECT_NE(gone.out.find("kept the data folder " + m.data()), std::string::npos) << gone.out;
  for (const auto& p : {m.installed(), m.entry(), m.autostart(),
                        m.home + "/.local/share/icons/hicolor/256x256/apps/" + appId + ".png"})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(sandbox::readFile(m.data() + "/server.txt"), "10.77.1.2:8095");

  ASSERT_EQ(m.tool({"install"}).status, 0);
  EXPECT_EQ(sandbox::readFile(m.data() + "/server.txt"), "10.77.1.2:8095") << "a re-install keeps the data";
  // The web engine's own folders, as a run of the terminal leaves them, and others' beside them.
  const std::vector<std::string> engine = {m.home + "/.local/share/lumavesta", m.home + "/.cache/lumavesta"};
  for (const auto& f : engine) {
    fs::create_directories(f + "/WebKitCache/Version 16");
    sandbox::writeFile(f + "/WebKitCache/Version 16/salts", "x");
  }
  fs::create_directories(m.home + "/.cache/başka");
  sandbox::writeFile(m.home + "/.cache/başka/dosya", "kalır");
  auto purged = m.tool({"uninstall", "--purge"});
  ASSERT_EQ(purged.status, 0) << purged.out;
  EXPECT_NE(purged.out.find("removed the data folder"), std::string::npos) << purged.out;
  EXPECT_FALSE(fs::exists(m.data()));
  EXPECT_FALSE(fs::exists(m.installed()));
  for (const auto& f : engine) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_NE(purged.out.find("removed " + f), std::string::npos) << purged.out;
  }
  EXPECT_EQ(sandbox::readFile(m.home + "/.cache/başka/dosya"), "kalır");
}

// uninstall --purge and the web engine's folders: its own two go whole (the HSTS store with the
// cache), the shared ~/.cache/webkitgtk only when all it holds is what the engine's sandbox left
// there for the terminal.
TEST(InstallTool, PurgeRemovesTheEngineFoldersTheTerminalMade) {
  struct Row {
    const char* what;
    std::vector<std::string> shared;  // files in ~/.cache/webkitgtk; empty: no such folder
    bool sharedGoes;
    std::string says;  // about ~/.cache/webkitgtk; empty: nothing
  } rows[] = {
      {"only the sandbox's file", {"at-spi-bus"}, true, "removed HOME/.cache/webkitgtk"},
      {"empty", {""}, true, "removed HOME/.cache/webkitgtk"},
      {"another program's cache beside it", {"at-spi-bus", "WebKitCache/Version 16/salts"}, false,
       "kept HOME/.cache/webkitgtk (other programs' web engine data is in it)"},
      {"another program's HSTS", {"HSTS/hsts-storage.sqlite"}, false, "kept HOME/.cache/webkitgtk"},
      {"none", {}, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Machine m;
    ASSERT_EQ(m.tool({"install"}).status, 0);
    fs::create_directories(m.data());
    // As a run of the terminal leaves them.
    for (const auto& f : {"/.local/share/lumavesta/localstorage/x.sqlite3", "/.cache/lumavesta/HSTS/hsts-storage.sqlite",
                          "/.cache/lumavesta/WebKitCache/Version 16/salts"}) {
      fs::create_directories(fs::path(m.home + f).parent_path());
      sandbox::writeFile(m.home + f, "x");
    }
    const std::string shared = m.home + "/.cache/webkitgtk";
    for (const auto& f : r.shared) {
      fs::create_directories(shared);
      if (f.empty()) continue;
      fs::create_directories(fs::path(shared + "/" + f).parent_path());
      sandbox::writeFile(shared + "/" + f, f == "at-spi-bus" ? "" : "x");
    }
    auto purged = m.tool({"uninstall", "--purge"});
    ASSERT_EQ(purged.status, 0) << purged.out;
    for (const auto& f : {m.home + "/.local/share/lumavesta", m.home + "/.cache/lumavesta", m.data()}) {
      EXPECT_FALSE(fs::exists(f)) << f;
      EXPECT_NE(purged.out.find("removed " + (f == m.data() ? "the data folder " + f : f)), std::string::npos)
          << purged.out;
    }
    EXPECT_EQ(fs::exists(shared), !r.shared.empty() && !r.sharedGoes);
    if (r.says.empty()) {
      EXPECT_EQ(purged.out.find("webkitgtk"), std::string::npos) << purged.out;
    } else {
      std::string says = r.says;
      says.replace(says.find("HOME"), 4, m.home);
      EXPECT_NE(purged.out.find(says), std::string::npos) << purged.out;
    }
  }
}

// uninstall of a bundle whose terminal runs: the terminal (here a program copied into the
// bundle's bin/lumavesta, a real child process) is ended first, and the output says so; one that
// ignores SIGTERM is killed. The tool itself, run from the bundle, is not ended.
TEST(InstallTool, UninstallEndsARunningTerminal) {
  struct Row {
    const char* what;
    const char* trap;  // the shell's trap before it runs the program: "" none
    std::string says;
  } rows[] = {
      {"ends on SIGTERM", "", "ended the running terminal (process "},
      {"ignores SIGTERM", "trap '' TERM; ", "killed the running terminal (process "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Machine m;
    ASSERT_EQ(m.tool({"install"}).status, 0);
    const std::string program = m.installed() + "/bin/lumavesta";
    fs::remove(program);
    fs::copy_file("/bin/sleep", program);
    const pid_t child = sandbox::spawn({"/bin/sh", "-c", std::string(r.trap) + "exec \"$0\" 600", program});
    ASSERT_GT(child, 0);
    // Running once its program is the bundle's.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string() != program; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string(), program);
    // With the installed copy's own tool, whose program is in the bundle too.
    auto gone = m.tool({"uninstall"}, m.installed());
    EXPECT_EQ(gone.status, 0) << gone.out;
    EXPECT_NE(gone.out.find(r.says + std::to_string(child) + ", " + program + ")"), std::string::npos) << gone.out;
    EXPECT_NE(gone.out.find("removed " + m.installed()), std::string::npos) << gone.out;
    const int status = sandbox::reap(child);
    EXPECT_EQ(status, 128 + (*r.trap ? SIGKILL : SIGTERM));
    EXPECT_FALSE(fs::exists(m.installed()));
  }
}

// The launcher says whether the terminal's libraries are found on this machine (--check);
// stand-ins play a launcher that answers no, one that answers yes, and an older one without the mode.
TEST(InstallTool, AsksTheLauncherWhetherTheTerminalCanRun) {
  struct Row {
    const char* what;
    std::string appRun;
    bool installs;
    std::string says;
  } rows[] = {
      {"libraries missing",
       "#!/bin/sh\n[ \"$1\" = --check ] && { echo 'eksik kitaplık: libwebkitgtk-6.0.so.4' >&2; exit 1; }\nexit 0\n", false,
       "eksik kitaplık: libwebkitgtk-6.0.so.4"},
      {"libraries found", "#!/bin/sh\n[ \"$1\" = --check ] && exit 0\nexit 3\n", true, ""},
      {"older launcher", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nexec \"$(dirname \"$0\")/bin/lumavesta\" \"$@\"\n",
       true, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Machine m;
    m.standInAppRun(r.appRun);
    auto o = m.tool({"install"});
    if (!r.installs) {
      EXPECT_EQ(o.status, 1) << o.out;
      EXPECT_NE(o.out.find(r.says), std::string::npos) << o.out;
      EXPECT_FALSE(fs::exists(m.installed()));
      EXPECT_FALSE(fs::exists(m.entry()));
      continue;
    }
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(fs::exists(m.installed() + "/AppRun"));
    EXPECT_FALSE(fs::exists(m.release() + "/started")) << "a launcher without --check is not run";
  }
}

// The kiosk machine's files, written into a folder that stands for the root: the unit that logs
// the user in on tty1 into the kiosk launcher, its enabling link, the masked login prompt.
TEST(InstallTool, KioskOnATemporaryRoot) {
  Machine m;
  const KioskRoot r(m, "root");
  const std::string root = r.path;
  const auto before = stages(m);
  auto o = m.tool({"install", "--kiosk", "nobody", "--root", root});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  EXPECT_EQ(stages(m), before) << "the staged copy is removed";
  const std::string nobodyHome = r.userHome;
  const std::string bundle = r.bundle();
  const std::string unit = r.unit();
  auto text = sandbox::readFile(unit).value_or("");
  for (const std::string& line : std::vector<std::string>{"User=nobody", "PAMName=login", "TTYPath=/dev/tty1", "Conflicts=getty@tty1.service",
                                 "ExecStart=\"" + nobodyHome + "/.local/opt/Lumavesta.app/kiosk\"", "Restart=always",
                                 "Environment=LUMAVESTA_LOCALE=tr_TR.UTF-8", "Environment=XKB_DEFAULT_LAYOUT=tr",
                                 "WantedBy=multi-user.target"})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(fs::read_symlink(root + "/etc/systemd/system/multi-user.target.wants/lumavesta-kiosk.service"),
            "/etc/systemd/system/lumavesta-kiosk.service");
  EXPECT_EQ(fs::read_symlink(root + "/etc/systemd/system/getty@tty1.service"), "/dev/null");
  EXPECT_TRUE(fs::exists(bundle + "/kiosk"));
  for (const auto& p : {bundle, bundle + "/bin/lumavesta", r.home + "/.local", r.home + "/.local/opt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, r.uid) << p << ": the kiosk user owns the bundle and its folders, so updates can replace it";
  }

  // Again over the installed copy: replaced whole, no side folders left.
  sandbox::writeFile(bundle + "/stray", "left by hand");
  auto again = m.tool({"install", "--kiosk", "nobody", "--root", root});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(fs::exists(bundle + "/stray"));
  EXPECT_FALSE(fs::exists(bundle + ".new"));
  EXPECT_FALSE(fs::exists(bundle + ".old"));

  EXPECT_EQ(text.find("XKB_DEFAULT_VARIANT"), std::string::npos) << text;

  auto gone = m.tool({"uninstall", "--kiosk", "nobody", "--root", root});
  ASSERT_EQ(gone.status, 0) << gone.out;
  // Each step said: the session out of the boot before its unit goes, then the bundle.
  const auto disabled = gone.out.find("disabled lumavesta-kiosk.service in " + root);
  const auto removed = gone.out.find("removed " + unit);
  EXPECT_NE(disabled, std::string::npos) << gone.out;
  EXPECT_NE(removed, std::string::npos) << gone.out;
  EXPECT_LT(disabled, removed) << gone.out;
  EXPECT_NE(gone.out.find("removed " + bundle + "\n"), std::string::npos) << gone.out;
  EXPECT_NE(gone.out.find("unmasked the login prompt on tty1"), std::string::npos) << gone.out;
  EXPECT_EQ(gone.out.find("tty1 has its login prompt again"), std::string::npos) << "nothing started on another root";
  for (const auto& p : {unit, root + "/etc/systemd/system/multi-user.target.wants/lumavesta-kiosk.service",
                        root + "/etc/systemd/system/getty@tty1.service", bundle})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(m.tool({"install", "--kiosk", "no-such-user-here", "--root", root}).status, 1);

  // --purge: the data folder and the web engine's folders too, as the user; others' stay.
  ASSERT_EQ(m.tool({"install", "--kiosk", "nobody", "--root", root}).status, 0);
  const std::vector<std::string> purged = {r.home + "/.local/share/Lumavesta", r.home + "/.local/share/lumavesta",
                                           r.home + "/.cache/lumavesta"};
  r.folder(".cache");
  r.folder(".local/share");
  for (const auto& f : purged) {
    fs::create_directories(f + "/alt");
    sandbox::writeFile(f + "/alt/dosya", "x");
    for (const std::string& p : {f, f + "/alt", f + "/alt/dosya"}) ::chown(p.c_str(), r.uid, r.gid);
  }
  sandbox::writeFile(r.home + "/.cache/başka", "kalır");
  // The shared engine cache folder with nothing but what the engine's sandbox left for the terminal.
  const std::string shared = r.home + "/.cache/webkitgtk";
  fs::create_directories(shared);
  sandbox::writeFile(shared + "/at-spi-bus", "");
  for (const std::string& p : {shared, shared + "/at-spi-bus"}) ::chown(p.c_str(), r.uid, r.gid);
  auto kept = m.tool({"uninstall", "--kiosk", "nobody", "--root", root});
  ASSERT_EQ(kept.status, 0) << kept.out;
  EXPECT_NE(kept.out.find("kept the data folder " + purged[0]), std::string::npos) << kept.out;
  for (const auto& f : purged) EXPECT_TRUE(fs::exists(f)) << f;
  auto all = m.tool({"uninstall", "--kiosk", "nobody", "--root", root, "--purge"});
  ASSERT_EQ(all.status, 0) << all.out;
  for (const auto& f : purged) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_NE(all.out.find("removed " + f + "\n"), std::string::npos) << all.out;
  }
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_NE(all.out.find("removed " + shared + "\n"), std::string::npos) << all.out;
  EXPECT_EQ(sandbox::readFile(r.home + "/.cache/başka"), "kalır");
}

// The session's language and keyboard, chosen at install, in the unit's Environment= lines; a value
// that systemd or the session's shell would read specially is refused before anything is made.
TEST(InstallTool, KioskLocaleAndKeyboard) {
  struct Row {
    std::vector<std::string> options;
    bool ok;
    std::vector<std::string> lines;  // in the unit, or part of the refusal
  } rows[] = {
      {{}, true, {"Environment=LUMAVESTA_LOCALE=tr_TR.UTF-8\n", "Environment=XKB_DEFAULT_LAYOUT=tr\n"}},
      {{"--keyboard", "tr(f)"}, true,
       {"Environment=XKB_DEFAULT_LAYOUT=tr\n", "Environment=XKB_DEFAULT_VARIANT=f\n"}},
      // C.UTF-8 is generated on every Debian machine; "locale -a" calls it C.utf8.
      {{"--keyboard", "us", "--locale", "C.UTF-8"}, true,
       {"Environment=LUMAVESTA_LOCALE=C.UTF-8\n", "Environment=XKB_DEFAULT_LAYOUT=us\n"}},
      // Names the machine does not have: the session would have no keyboard, or another language.
      {{"--keyboard", "xx"}, false, {"--keyboard xx: this machine's XKB has no layout xx; its layouts: ", " tr "}},
      {{"--keyboard", "tr(zz)"}, false, {"no variant zz of the layout tr; its variants: ", " f "}},
      {{"--keyboard", "zz(f)"}, false, {"no layout zz"}},
      {{"--locale", "xx_YY.UTF-8"}, false, {"--locale xx_YY.UTF-8: not generated on this machine", "C.utf8"}},
      {{"--printer", "Kasa Yazici"}, false, {"--printer takes a CUPS printer name"}},
      {{"--keyboard", "tr ExecStartPre=/bin/x"}, false, {"--keyboard takes an XKB layout"}},
      {{"--keyboard", "tr\nExecStartPre=/bin/x"}, false, {"--keyboard takes an XKB layout"}},
      {{"--keyboard", "tr(f"}, false, {"--keyboard takes an XKB layout"}},
      {{"--keyboard", "$(x)"}, false, {"--keyboard takes an XKB layout"}},
      {{"--keyboard", ""}, false, {"--keyboard takes an XKB layout"}},
      {{"--locale", "tr_TR.UTF-8 x"}, false, {"--locale takes a locale name"}},
      {{"--locale", "%h"}, false, {"--locale takes a locale name"}},
  };
  Machine m;
  int n = 0;
  for (const auto& r : rows) {
    const KioskRoot root(m, "root" + std::to_string(n++));
    std::string what;
    for (auto& o : r.options) what += o + " ";
    SCOPED_TRACE(what);
    std::vector<std::string> args = {"install", "--kiosk", "nobody", "--root", root.path};
    args.insert(args.end(), r.options.begin(), r.options.end());
    auto o = m.tool(args);
    const auto unit = sandbox::readFile(root.unit());
    if (!r.ok) {
      EXPECT_EQ(o.status, 1) << o.out;
      for (auto& part : r.lines) EXPECT_NE(o.out.find(part), std::string::npos) << part << " in " << o.out;
      EXPECT_FALSE(unit);
      EXPECT_FALSE(fs::exists(root.bundle()));
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.out;
    for (auto& line : r.lines) EXPECT_NE(unit->find(line), std::string::npos) << line << " in\n" << *unit;
  }
  EXPECT_EQ(m.tool({"install", "--keyboard", "tr"}).status, 2) << "--keyboard goes with --kiosk";
  EXPECT_EQ(m.tool({"install", "--printer", "kasa"}).status, 2) << "--printer goes with --kiosk";
}

// The printer the kiosk prints to without asking: one of the machine's CUPS printers, asked of a
// CUPS server of the test's own, written into the user's data folder as the user; changed later by
// the printer command; a name CUPS does not have is refused with the list, before anything is made.
TEST(InstallTool, KioskPrinter) {
  Machine m;
  testcups::Cups cups(m.dir.file("cups"));
  cups.addQueue("Kasa_Yazici");
  cups.addQueue("Mutfak");
  m.extraEnv = {{"CUPS_SERVER", cups.server()}};
  const KioskRoot r(m, "root");
  const std::string file = r.home + "/.local/share/Lumavesta/printer.txt";

  auto unknown = m.tool({"install", "--kiosk", "nobody", "--root", r.path, "--printer", "Yok"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("--printer Yok: CUPS has no such printer; this machine's printers: Kasa_Yazici Mutfak"),
            std::string::npos) << unknown.out;
  EXPECT_FALSE(fs::exists(r.unit())) << "refused before anything is made";
  EXPECT_FALSE(fs::exists(file));

  auto o = m.tool({"install", "--kiosk", "nobody", "--root", r.path, "--printer", "Kasa_Yazici"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("printer Kasa_Yazici"), std::string::npos) << o.out;
  EXPECT_EQ(sandbox::readFile(file), "Kasa_Yazici");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, r.uid) << "written as the user";

  struct Row {
    std::vector<std::string> args;
    int status;
    const char* said;
    const char* file;  // null: no file
  } rows[] = {
      {{"Mutfak"}, 0, "saved Mutfak in ", "Mutfak"},
      {{"Yok"}, 1, "--printer Yok: CUPS has no such printer; this machine's printers: Kasa_Yazici Mutfak", "Mutfak"},
      {{"Print to File"}, 1, "--printer takes a CUPS printer name", "Mutfak"},
      {{"../x"}, 1, "--printer takes a CUPS printer name", "Mutfak"},
      {{"Kasa_Yazici"}, 0, "saved Kasa_Yazici in ", "Kasa_Yazici"},
      {{"--none"}, 0, "the kiosk asks for the printer at each print", nullptr},
      {{"--none"}, 0, "the kiosk asks for the printer at each print", nullptr},
      {{}, 2, "", nullptr},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"printer", "--user", "nobody", "--root", r.path};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto ran = m.tool(args);
    SCOPED_TRACE(row.args.empty() ? "(nothing)" : row.args[0]);
    EXPECT_EQ(ran.status, row.status) << ran.out;
    EXPECT_NE(ran.out.find(row.said), std::string::npos) << ran.out;
    EXPECT_EQ(sandbox::readFile(file), row.file ? std::optional<std::string>(row.file) : std::nullopt);
  }

  // A CUPS that cannot be asked refuses too, saying so.
  m.extraEnv = {{"CUPS_SERVER", m.dir.file("no-such.sock")}};
  auto gone = m.tool({"printer", "--user", "nobody", "--root", r.path, "Mutfak"});
  EXPECT_EQ(gone.status, 1) << gone.out;
  EXPECT_NE(gone.out.find("cannot ask CUPS for its printers"), std::string::npos) << gone.out;
  EXPECT_FALSE(sandbox::readFile(file));
}

// Root never writes or removes in the kiosk user's home itself: what the user could not remove,
// the tool does not either, and the user's own error comes back as the tool's message.
TEST(InstallTool, KioskRemovesInTheHomeAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  Machine m;
  const KioskRoot r(m, "root");
  ASSERT_EQ(m.tool({"install", "--kiosk", "nobody", "--root", r.path}).status, 0);
  const std::string rootOwned = r.bundle() + "/kök";
  fs::create_directories(rootOwned);
  sandbox::writeFile(rootOwned + "/dosya", "kök\n");
  auto o = m.tool({"uninstall", "--kiosk", "nobody", "--root", r.path});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("cannot remove " + r.bundle() + ": "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Permission denied"), std::string::npos) << o.out;
  EXPECT_EQ(sandbox::readFile(rootOwned + "/dosya"), "kök\n");
}

// A kiosk user who puts a link (or a folder of someone else's) on the path to the bundle or the
// data folder before an administrator installs, re-installs or uninstalls: the tool refuses and
// names it, and the root-owned folder the link points at keeps its owner, mode and content.
TEST(InstallTool, KioskRefusesLinksInTheUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  struct Row {
    const char* at;                    // in the home
    std::vector<std::string> folders;  // the user's real folders on the way
    bool link;                         // a link to the victim, else a folder of another account's
    std::vector<std::vector<std::string>> commands;
  } rows[] = {
      {".local", {}, true, {{"install"}, {"uninstall"}, {"uninstall", "--purge"}}},
      {".local/opt", {".local"}, true, {{"install"}, {"uninstall"}}},
      {".local/opt/Lumavesta.app", {".local", ".local/opt"}, true, {{"install"}, {"uninstall"}}},
      {".local/share", {".local"}, true, {{"uninstall", "--purge"}}},
      {".local/share/Lumavesta", {".local", ".local/share"}, true, {{"uninstall", "--purge"}}},
      {".local", {}, false, {{"install"}, {"uninstall"}}},
      {".local/opt/Lumavesta.app", {".local", ".local/opt"}, false, {{"install"}, {"uninstall"}}},
  };
  Machine m;
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& command : row.commands) {
      const std::string what = std::string(row.link ? "link " : "foreign folder ") + row.at + ", " + command[0] +
                               (command.size() > 1 ? " " + command[1] : "");
      SCOPED_TRACE(what);
      const KioskRoot r(m, "root" + std::to_string(n++));
      const std::string victim = r.path + "/victim";
      fs::create_directories(victim);
      ::chmod(victim.c_str(), 0750);
      sandbox::writeFile(victim + "/ayar", "kök\n");
      ::chmod((victim + "/ayar").c_str(), 0600);
      for (const auto& f : row.folders) r.folder(f);
      if (row.link) {
        r.link(row.at, victim);
      } else {
        fs::create_directory(r.home + "/" + row.at);
        ::chown((r.home + "/" + row.at).c_str(), 4321, 4321);
      }
      // A session installed before, which a refused uninstall leaves as it was.
      fs::create_directories(r.path + "/etc/systemd/system");
      if (command[0] == "uninstall") sandbox::writeFile(r.unit(), "[Unit]\n");
      const std::string was = describe(victim);

      std::vector<std::string> args = command;
      for (const std::string a : {"--kiosk", "nobody", "--root"}) args.push_back(a);
      args.push_back(r.path);
      auto o = m.tool(args);
      EXPECT_EQ(o.status, 1) << o.out;
      EXPECT_NE(o.out.find(r.home + "/" + row.at + (row.link ? " is a symbolic link" : " belongs to uid 4321")),
                std::string::npos)
          << o.out;
      EXPECT_EQ(describe(victim), was);
      if (command[0] == "install") {
        EXPECT_FALSE(fs::exists(r.unit())) << "no session for a refused install";
      } else {
        EXPECT_TRUE(fs::exists(r.unit())) << "a refused uninstall leaves the session";
      }
    }
  }
}

// The kiosk unit's ExecStart: the launcher's path stays one word, systemd's specifiers in a home
// folder's name are taken literally, and a path systemd refuses to run is refused at once.
TEST(InstallTool, KioskUnitQuotesTheLauncher) {
  const std::pair<std::string, std::string> rows[] = {
      {"/home/kasa/.local/opt/Lumavesta.app/kiosk", "\"/home/kasa/.local/opt/Lumavesta.app/kiosk\""},
      {"/home/Ayşe Kaya/kiosk", "\"/home/Ayşe Kaya/kiosk\""},
      {"/home/100%/kiosk", "\"/home/100%%/kiosk\""},
      // systemd replaces variables in the arguments, never in the program's path.
      {"/home/$USER/kiosk", "\"/home/$USER/kiosk\""},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(tool::systemd::unitArg(path), want) << path;
  for (const std::string path : {"/home/a\nExecStartPre=/bin/x", "/home/a\"b/kiosk", "/home/c\\d/kiosk",
                                 "/home/e'f/kiosk", "/home/g\th/kiosk", "/home/\xff/kiosk"}) {
    try {
      tool::systemd::unitArg(path);
      ADD_FAILURE() << path << " went into a unit";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("systemd cannot start a program whose path holds"), std::string::npos)
          << e.what();
    }
  }
}

// systemd itself judges the unit install --kiosk writes, for home folders whose names systemd
// reads specially: the launcher named there is the one it would run.
TEST(InstallTool, KioskUnitPassesSystemdAnalyzeVerify) {
  GPtr<gchar> analyze(g_find_program_in_path("systemd-analyze"));
  if (!analyze) GTEST_SKIP() << "no systemd-analyze";
  passwd* me = ::getpwuid(::geteuid());
  ASSERT_TRUE(me);
  sandbox::TempDir dir;
  struct Row {
    std::string home;
    bool runs;
  } rows[] = {
      {"kasa", true},     {"Ayşe Kaya", true}, {"100%", true},      {"%u %h", true}, {"$USER", true},
      {"${HOME}", true},  {"$$", true},        {"a\"b", false},     {"c\\d", false}, {"e'f", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.home);
    tool::paths::Kiosk k;
    k.user = me->pw_name;
    const std::string units = dir.file("units" + std::to_string(n));
    k.home = dir.file(std::to_string(n++) + "/" + row.home);
    if (!row.runs) {
      EXPECT_THROW(tool::systemd::kioskUnitText(k), std::runtime_error);
      continue;
    }
    const std::string launcher = tool::paths::kioskLauncher(k);
    fs::create_directories(fs::path(launcher).parent_path());
    sandbox::writeFile(launcher, "#!/bin/sh\n");
    ::chmod(launcher.c_str(), 0755);
    fs::create_directories(units);
    const std::string unit = units + "/lumavesta-kiosk.service";
    sandbox::writeFile(unit, tool::systemd::kioskUnitText(k));
    auto o = sandbox::run({"/bin/sh", "-c", "\"$0\" verify --man=no --generators=no \"$1\" 2>&1", analyze.get(), unit});
    EXPECT_EQ(o.status, 0) << o.out << *sandbox::readFile(unit);
    EXPECT_EQ(o.out.find("lumavesta-kiosk"), std::string::npos) << o.out;
  }
}

// The kiosk loop's check, kiosk --busy, in a home whose name reads as a pattern: it finds this
// bundle's terminal and an update's installer by their exact command lines, and nothing else.
TEST(InstallTool, KioskLoopFindsItsOwnTerminalExactly) {
  Machine m("k+ (1)");
  ASSERT_EQ(m.tool({"install"}).status, 0);
  const std::string terminal = m.installed() + "/bin/lumavesta";
  // Stand-ins that wait on their input: cat for a terminal, a script that reads for the installer.
  fs::copy_file("/bin/cat", terminal, fs::copy_options::overwrite_existing);
  const std::string lookalike = m.dir.file("kk 1/.local/opt/Lumavesta.app/bin/lumavesta");
  fs::create_directories(fs::path(lookalike).parent_path());
  fs::copy_file("/bin/cat", lookalike);
  const std::string tmp = m.dir.file("tmp");
  const std::string work = std::string("/") + Updater::workPrefix + "1765950000-Ab12Cd";
  const std::string script = std::string("/") + Updater::scriptFile;
  for (const std::string& w : {work, work + "/ic"}) {
    fs::create_directories(tmp + w);
    sandbox::writeFile(tmp + w + script, "read x\n");
  }
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    bool busy;
  } rows[] = {
      {"nothing running", {}, false},
      {"this bundle's terminal", {terminal}, true},
      {"a terminal in a home the pattern would match", {lookalike}, false},
      {"this bundle's program with an argument", {terminal, "-"}, false},
      {"an update's installer", {"/bin/sh", tmp + work + script}, true},
      {"a kur.sh deeper down", {"/bin/sh", tmp + work + "/ic" + script}, false},
  };
  // As root, the stand-ins and the check run as an account of their own, apart from whatever
  // else runs on the machine (other tests start installers too).
  std::vector<std::string> as;
  if (::geteuid() == 0) {
    const std::string id = std::to_string(62000 + ::getpid() % 1000);
    as = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    for (const auto& d : {m.dir.path(), m.home + "/.local"}) ::chmod(d.c_str(), 0755);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    pid_t pid = -1;
    int input[2] = {-1, -1};
    if (!row.argv.empty()) {
      ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, input[0], 0);
      std::vector<std::string> argv = as;
      argv.insert(argv.end(), row.argv.begin(), row.argv.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ASSERT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
      posix_spawn_file_actions_destroy(&fa);
      ::close(input[0]);
      // The command line is the program's own once it runs.
      const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
      std::string want;
      for (auto& a : row.argv) want += a + '\0';
      for (int i = 0; i < 1000 && sandbox::readFile(cmdline) != want; ++i) ::usleep(10000);
      ASSERT_EQ(sandbox::readFile(cmdline), want);
    }
    std::vector<std::string> check = as;
    check.insert(check.end(), {m.installed() + "/kiosk", "--busy"});
    auto o = sandbox::run(check);
    EXPECT_EQ(o.status, row.busy ? 0 : 1) << o.out;
    if (pid > 0) {
      ::close(input[1]);
      sandbox::reap(pid);
    }
  }
}

// As root, the tool runs only when no other account can change it: the program the kernel
// started, its folder and its bundle must be root's alone, and every folder above them too (or
// open to all with the sticky bit, as /tmp is). The refusal names the first path that fails.
TEST(InstallTool, RootRunsOnlyAToolNoOtherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused";
  Machine m;
  const std::string tool = m.release() + "/bin/lumavesta-tool";
  const uid_t nobody = 65534;
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, mode_t>> modes;  // below the row's folder: path, mode
    std::vector<const char*> nobodys;                   // below the row's folder: owned by nobody
    bool link;                                          // run through a link of root's to the tool
    const char* offends;                                // below the row's folder; empty: it runs
    const char* why;
  } rows[] = {
      {"all root's", {}, {}, false, "", ""},
      {"in a folder open to all with the sticky bit", {{"", 01777}}, {}, false, "", ""},
      {"the program another account's", {}, {"A.app/bin/lumavesta-tool"}, false, "A.app/bin/lumavesta-tool",
       " belongs to uid 65534, not root"},
      {"the program writable by its group", {{"A.app/bin/lumavesta-tool", 0775}}, {}, false,
       "A.app/bin/lumavesta-tool", " can be changed by its group"},
      {"its folder another account's", {}, {"A.app/bin"}, false, "A.app/bin", " belongs to uid 65534, not root"},
      {"the bundle another account's", {}, {"A.app"}, false, "A.app", " belongs to uid 65534, not root"},
      {"the bundle open to all, even sticky", {{"A.app", 01777}}, {}, false, "A.app",
       " can be changed by every account"},
      {"a folder above writable by its group", {{"", 0775}}, {}, false, "", " can be changed by its group"},
      {"a folder above another account's", {}, {""}, false, "", " belongs to uid 65534, not root"},
      {"a link of root's to a program of another account's", {}, {"A.app/bin/lumavesta-tool"}, true,
       "A.app/bin/lumavesta-tool", " belongs to uid 65534, not root"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = m.dir.file("row" + std::to_string(n++));
    auto at = [&](const char* rel) { return *rel ? dir + "/" + rel : dir; };
    fs::create_directories(dir + "/A.app/bin");
    for (const std::string& p : {dir, dir + "/A.app", dir + "/A.app/bin"}) ::chmod(p.c_str(), 0755);
    fs::copy_file(tool, dir + "/A.app/bin/lumavesta-tool");
    for (const auto& [rel, mode] : row.modes) ::chmod(at(rel).c_str(), mode);
    for (const char* rel : row.nobodys) ::chown(at(rel).c_str(), nobody, nobody);
    std::string run = dir + "/A.app/bin/lumavesta-tool";
    if (row.link) {
      run = m.dir.file("link" + std::to_string(n));
      fs::create_symlink(dir + "/A.app/bin/lumavesta-tool", run);
    }
    auto o = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", run, "--help"});
    if (!*row.why) {
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_NE(o.out.find("usage: lumavesta-tool"), std::string::npos) << o.out;
      continue;
    }
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("refusing to run as root: " + at(row.offends) + row.why + ".\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("/usr/local/sbin/lumavesta-tool (install --kiosk puts it there)"), std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("usage:"), std::string::npos) << o.out;
  }
}

// Root's copy of the tool goes where no other account can change it: a /usr/local of the group
// staff's (2775, as Debian makes it for that group), or a folder on the way of another account's,
// is named with what to do, before anything is made.
TEST(InstallTool, KioskRefusesAPlaceForRootsCopyThatOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root keeps a copy of its own";
  Machine m;
  struct Row {
    const char* what;
    const char* folder;  // below the root, made for the row
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* why;
  } rows[] = {
      {"/usr/local the group staff's", "/usr/local", 02775, 0, 50, " can be changed by its group"},
      {"/usr/local/sbin another account's", "/usr/local/sbin", 0755, 65534, 0, " belongs to uid 65534, not root"},
      {"/usr/local open to all, even sticky", "/usr/local", 01777, 0, 0, " can be changed by every account"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const KioskRoot r(m, "root" + std::to_string(n++));
    const std::string folder = r.path + row.folder;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), row.mode);
    ::chown(folder.c_str(), row.owner, row.group);
    auto o = m.tool({"install", "--kiosk", "nobody", "--root", r.path});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("cannot keep root's copy of lumavesta-tool at " + r.path + "/usr/local/sbin/lumavesta-tool: " +
                         folder + row.why + ". "),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("and run install --kiosk again"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(r.path + "/usr/local/sbin/lumavesta-tool"));
    EXPECT_FALSE(fs::exists(r.unit())) << "a session without root's copy";
    EXPECT_FALSE(fs::exists(r.bundle())) << "installed before the refusal";
  }
  // Made root's alone, the same root installs.
  const KioskRoot r(m, "root" + std::to_string(n));
  fs::create_directories(r.path + "/usr/local");
  ::chmod((r.path + "/usr/local").c_str(), 0755);
  auto o = m.tool({"install", "--kiosk", "nobody", "--root", r.path});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(fs::exists(r.path + "/usr/local/sbin/lumavesta-tool"));
}

// The kiosk user owns the installed bundle and may change all of it: the launcher, the tool, a
// library beside the tool. What root runs afterwards, as the documentation tells the administrator
// to, writes nothing as root: the bundle's own tool refuses and names itself, root's copy of the
// tool that install --kiosk put in place does the work, and the launcher's check runs as the user.
TEST(InstallTool, KioskRootRunsNothingTheUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  Machine m;
  const KioskRoot r(m, "root");
  ::chmod(m.dir.path().c_str(), 0755);
  // Every program that might run here leaves a file in spot, made as whoever ran it.
  const std::string spot = m.dir.file("spot");
  fs::create_directory(spot);
  ::chmod(spot.c_str(), 01777);
  auto recorder = [&](const std::string& name, const std::string& then) {
    return "#!/bin/sh\nid -u > '" + spot + "/" + name + ".'$$\n" + then;
  };
  m.standInAppRun(recorder("check", "[ \"$1\" = --check ] && exit 0\nexit 3\n"));
  auto asRoot = [&](const std::string& tool, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::run(argv, {{"TMPDIR", m.tmp.path()}, {"LV_PLANTED_SPOT", spot}});
  };
  const std::string rootTool = r.path + "/usr/local/sbin/lumavesta-tool";

  auto first = asRoot(m.release() + "/bin/lumavesta-tool", {"install", "--kiosk", "nobody", "--root", r.path});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("as root, run " + rootTool + " from now on\n"), std::string::npos) << first.out;
  struct stat st {};
  ASSERT_EQ(::stat(rootTool.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(sandbox::readFile(rootTool), sandbox::readFile(m.release() + "/bin/lumavesta-tool"));

  // The kiosk user's changes: a launcher of the user's, a library beside the tool under each name
  // the tool loads (and in a lib/ folder), then a tool of the user's.
  const std::string bundle = r.bundle();
  auto asNobody = [&](const std::string& path) { ::chown(path.c_str(), r.uid, r.gid); };
  sandbox::writeFile(bundle + "/AppRun", recorder("apprun", "exit 0\n"));
  ::chmod((bundle + "/AppRun").c_str(), 0755);
  fs::create_directory(bundle + "/lib");
  asNobody(bundle + "/lib");
  auto needed = sandbox::run({"/bin/sh", "-c", "readelf -d \"$0\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'",
                              bundle + "/bin/lumavesta-tool"});
  std::istringstream names(needed.out);
  int planted = 0;
  for (std::string name; std::getline(names, name);) {
    if (name.rfind("libc.so", 0) == 0) continue;  // a loader that took it would start nothing at all
    for (const std::string& in : {bundle + "/bin/", bundle + "/lib/"}) {
      fs::copy_file(LV_PLANTED, in + name, fs::copy_options::overwrite_existing);
      asNobody(in + name);
    }
    ++planted;
  }
  EXPECT_GT(planted, 0) << needed.out;
  for (const std::string cmd : {"install", "uninstall", "connect"}) {
    SCOPED_TRACE("the bundle's own tool: " + cmd);
    std::vector<std::string> args = {cmd};
    if (cmd == "connect") args.insert(args.end(), {"--user", "nobody", "--root", r.path, "127.0.0.1:1"});
    else args.insert(args.end(), {"--kiosk", "nobody", "--root", r.path});
    auto o = asRoot(bundle + "/bin/lumavesta-tool", args);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("refusing to run as root: " + bundle + "/bin/lumavesta-tool belongs to uid 65534, not root"),
              std::string::npos)
        << o.out;
  }
  sandbox::writeFile(bundle + "/bin/lumavesta-tool", recorder("tool", "exit 0\n"));

  // What the documentation has root run: root's copy, and the release again.
  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  kasa.start();
  auto saved = asRoot(rootTool, {"connect", "--user", "nobody", "--root", r.path, kasa.at()});
  EXPECT_EQ(saved.status, 0) << saved.out;
  auto again = asRoot(m.release() + "/bin/lumavesta-tool", {"install", "--kiosk", "nobody", "--root", r.path});
  EXPECT_EQ(again.status, 0) << again.out;
  auto gone = asRoot(rootTool, {"uninstall", "--kiosk", "nobody", "--root", r.path});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_NE(gone.out.find("removed " + rootTool + "\n"), std::string::npos) << gone.out;
  EXPECT_FALSE(fs::exists(rootTool));

  int checks = 0;
  for (auto& e : fs::directory_iterator(spot)) {
    struct stat f {};
    ASSERT_EQ(::lstat(e.path().c_str(), &f), 0);
    EXPECT_NE(f.st_uid, 0u) << e.path() << " was written as root: " << sandbox::readFile(e.path()).value_or("");
    checks += e.path().filename().string().rfind("check.", 0) == 0;
  }
  EXPECT_EQ(checks, 2) << "the launcher's check ran as the kiosk user at each install";
}

}  // namespace
