// lumavesta-tool install and uninstall through the real binary, run from an unpacked release
// (the bundle that cmake --install makes) into a temporary home, and --kiosk into a folder that
// stands for the machine's root.
#include <gtest/gtest.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>

#include "core/gptr.h"
#include "tests/core/sandbox.h"
#include "tools/place.h"

template <>
struct GFree<GKeyFile> {
  void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};

namespace {

namespace fs = std::filesystem;

constexpr char appId[] = "app.lumavesta.Terminal";

// An unpacked release in rel/ and a home for the user in a folder of its own; home may hold
// characters that desktop entries must quote.
struct Machine {
  explicit Machine(const std::string& homeName = "home") : home(dir.file(homeName)) {
    fs::create_directories(home);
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
    return sandbox::run(argv, {{"HOME", home}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  }
  void standInAppRun(const std::string& text) const {
    sandbox::writeFile(release() + "/AppRun", text);
    ::chmod((release() + "/AppRun").c_str(), 0755);
  }
  sandbox::TempDir dir;
  std::string home;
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
  auto purged = m.tool({"uninstall", "--purge"});
  ASSERT_EQ(purged.status, 0) << purged.out;
  EXPECT_NE(purged.out.find("removed the data folder"), std::string::npos) << purged.out;
  EXPECT_FALSE(fs::exists(m.data()));
  EXPECT_FALSE(fs::exists(m.installed()));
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
  const std::string root = m.dir.file("root");
  fs::create_directories(root);
  auto o = m.tool({"install", "--kiosk", "nobody", "--root", root});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  passwd* pw = ::getpwnam("nobody");
  ASSERT_TRUE(pw);
  const std::string nobodyHome = pw->pw_dir;
  const std::string bundle = root + nobodyHome + "/.local/opt/Lumavesta.app";
  const std::string unit = root + "/etc/systemd/system/lumavesta-kiosk.service";
  auto text = sandbox::readFile(unit).value_or("");
  for (const std::string& line : std::vector<std::string>{"User=nobody", "PAMName=login", "TTYPath=/dev/tty1", "Conflicts=getty@tty1.service",
                                 "ExecStart=\"" + nobodyHome + "/.local/opt/Lumavesta.app/kiosk\"", "Restart=always",
                                 "WantedBy=multi-user.target"})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(fs::read_symlink(root + "/etc/systemd/system/multi-user.target.wants/lumavesta-kiosk.service"),
            "/etc/systemd/system/lumavesta-kiosk.service");
  EXPECT_EQ(fs::read_symlink(root + "/etc/systemd/system/getty@tty1.service"), "/dev/null");
  EXPECT_TRUE(fs::exists(bundle + "/kiosk"));
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid) << "the kiosk user owns the bundle, so updates can replace it";

  auto gone = m.tool({"uninstall", "--kiosk", "nobody", "--root", root});
  ASSERT_EQ(gone.status, 0) << gone.out;
  for (const auto& p : {unit, root + "/etc/systemd/system/multi-user.target.wants/lumavesta-kiosk.service",
                        root + "/etc/systemd/system/getty@tty1.service", bundle})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(m.tool({"install", "--kiosk", "no-such-user-here", "--root", root}).status, 1);
}

// The kiosk unit's ExecStart: the launcher's path stays one argument, and systemd's specifiers,
// variables and escapes in a home folder's name are taken literally.
TEST(InstallTool, KioskUnitQuotesTheLauncher) {
  const std::pair<std::string, std::string> rows[] = {
      {"/home/kasa/.local/opt/Lumavesta.app/kiosk", "\"/home/kasa/.local/opt/Lumavesta.app/kiosk\""},
      {"/home/Ayşe Kaya/kiosk", "\"/home/Ayşe Kaya/kiosk\""},
      {"/home/100%/kiosk", "\"/home/100%%/kiosk\""},
      {"/home/$USER/kiosk", "\"/home/$$USER/kiosk\""},
      {"/home/a\"b\\c/kiosk", "\"/home/a\\\"b\\\\c/kiosk\""},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(tool::place::unitArg(path), want) << path;
  EXPECT_THROW(tool::place::unitArg("/home/a\nExecStartPre=/bin/x"), std::runtime_error);
}

}  // namespace
