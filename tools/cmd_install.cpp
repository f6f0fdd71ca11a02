// lumavesta-tool install: puts the bundle this tool belongs to (an unpacked release) where the
// terminal runs and updates itself for a user, with its menu entry and icon, and optionally an
// autostart entry; or, as root with --kiosk USER, sets a dedicated machine up to log USER in on
// the first console straight into the kiosk session (cage, full screen).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/gptr.h"
#include "core/io.h"
#include "core/printer.h"
#include "tools/files.h"
#include "tools/install_paths.h"
#include "tools/kiosk_home.h"
#include "tools/kiosk_unit.h"
#include "tools/machine.h"
#include "tools/run.h"
#include "tools/tool.h"
#include "tools/trust.h"

namespace cmd_install {
namespace {

namespace fs = std::filesystem;
using tool::removeAll;
using tool::run;

using tool::fail;

// One argument of a desktop entry's Exec key: quoted where the format reserves a character,
// with its percent signs doubled. The key file escapes it as a string value.
std::string execArg(const std::string& arg) {
  if (arg.find('\n') != std::string::npos) fail("a path with a line feed cannot go into a desktop entry");
  std::string quoted;
  if (arg.find_first_of(" \t\"'\\><~|&;$*?#()`%") == std::string::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  std::string out;
  for (char c : quoted) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// A small file of the bundle, whole.
std::string bundleFile(const std::string& path) {
  auto text = T::readSmall(path);
  if (!text) fail("cannot read " + path + ": not a plain file of at most 64 KiB");
  return std::move(*text);
}

// The bundle's desktop entry, starting the launcher at its installed place.
std::string desktopEntry(const std::string& bundleEntry, const std::string& appRun) {
  constexpr char group[] = "Desktop Entry";
  GPtr<GKeyFile> kf(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_data(kf.get(), bundleEntry.data(), bundleEntry.size(),
                                 GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &raw)) {
    GPtr<GError> e(raw);
    fail(std::string("the bundle's desktop entry cannot be read: ") + e->message);
  }
  g_key_file_set_string(kf.get(), group, "TryExec", appRun.c_str());
  g_key_file_set_string(kf.get(), group, "Exec", execArg(appRun).c_str());
  gsize length = 0;
  GPtr<gchar> text(g_key_file_to_data(kf.get(), &length, nullptr));
  return std::string(text.get(), length);
}

// The bundle this tool runs from: {B}/bin/lumavesta-tool.
std::string ownBundle() {
  const std::string b = T::bundle();
  if (b.size() <= 4 || b.compare(b.size() - 4, 4, ".app") != 0 || !fs::exists(b + "/AppRun") ||
      !fs::exists(b + "/bin/lumavesta"))
    fail("run this from an unpacked release: " + b + " is not a Lumavesta bundle (a .app folder with AppRun and "
         "bin/lumavesta)");
  return b;
}

// The launcher tells whether the terminal can run here (its libraries are found) when it
// knows --check; an older launcher without it is taken as it is. shown: the bundle as the
// message names it. Root runs only a launcher that no other account can change.
void checkRuns(const std::string& bundle, const std::string& shown) {
  const std::string appRun = bundle + "/AppRun";
  if (::geteuid() == 0) {
    struct stat st {};
    if (::lstat(appRun.c_str(), &st) != 0) fail("cannot read " + appRun + ": " + std::strerror(errno));
    if (auto why = tool::trust::unsafe(st, false))
      fail(appRun + " " + *why + ": root runs nothing that another account can change");
  }
  if (bundleFile(appRun).find("--check") == std::string::npos) return;
  int status = 0;
  std::string said = run({"timeout", "60", appRun, "--check"}, {.check = false, .status = &status});
  if (status != 0)
    fail("the terminal cannot run on this machine, nothing installed (" + shown + "/AppRun --check: " +
         (said.empty() ? "exit status " + std::to_string(status) : said) + ")");
}

// Puts a copy of from at to, replacing what is there only once the copy is whole.
void placeBundle(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::exists(to) && fs::equivalent(from, to, ec)) return;  // run from the installed copy
  fs::create_directories(fs::path(to).parent_path());
  const std::string fresh = to + ".new", old = to + ".old";
  removeAll(fresh);
  removeAll(old);
  run({"cp", "-a", "--", from, fresh});
  const bool had = fs::exists(to);
  if (had) fs::rename(to, old);
  std::error_code moved;
  fs::rename(fresh, to, moved);
  if (moved) {
    // The installed terminal must not disappear because the new copy could not take its place.
    if (had) fs::rename(old, to, ec);
    removeAll(fresh);
    fail("cannot put the new copy at " + to + ": " + moved.message());
  }
  removeAll(old);
}

void copyIcons(const std::string& bundle, const std::vector<std::string>& icons) {
  for (size_t i = 0; i + 1 < icons.size(); i += 2) {
    if (!fs::exists(bundle + "/" + icons[i])) continue;
    fs::create_directories(fs::path(icons[i + 1]).parent_path());
    fs::copy_file(bundle + "/" + icons[i], icons[i + 1], fs::copy_options::overwrite_existing);
  }
}

void symlinkAt(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_symlink(target, at);
}

// A copy of the bundle that the kiosk user can read, wherever the release was unpacked (often
// under /root): in a fresh folder of root's outside the home, removed with this.
class Stage {
 public:
  explicit Stage(const std::string& bundle) {
    if (dir().empty()) fail("cannot make a temporary folder in " + std::string(g_get_tmp_dir()));
    if (::chmod(dir().c_str(), 0755) != 0) fail("cannot open " + dir() + " to the kiosk user");
    run({"cp", "-a", "--", bundle, copy()});
    run({"chmod", "-R", "a+rX,go-w", "--", copy()});
  }
  std::string copy() const { return dir() + "/" + tool::paths::bundleName; }
  const std::string& dir() const { return folder_.path(); }

 private:
  tool::TempFolder folder_{"lumavesta-kurulum-XXXXXX"};
};

// As the kiosk user, in the bundle's parent folder: the staged copy takes the installed one's
// place only once it is whole, and the installed terminal stays if it cannot.
void swapBundle(const std::string& stage, const std::string& to) {
  const std::string name = tool::paths::bundleName, fresh = name + ".new", old = name + ".old";
  auto remove = [&](const std::string& side) {
    std::error_code ec;
    fs::remove_all(side, ec);
    if (ec) fail("cannot remove " + fs::path(to).parent_path().string() + "/" + side + ": " + ec.message());
  };
  remove(fresh);
  remove(old);
  run({"cp", "-a", "--", stage, fresh});
  struct stat st {};
  const bool had = ::lstat(name.c_str(), &st) == 0;
  if (had && ::rename(name.c_str(), old.c_str()) != 0)
    fail("cannot move the installed copy " + to + " aside: " + std::strerror(errno));
  if (::rename(fresh.c_str(), name.c_str()) != 0) {
    const int err = errno;
    if (had) ::rename(old.c_str(), name.c_str());
    remove(fresh);
    fail("cannot put the new copy at " + to + ": " + std::strerror(err));
  }
  remove(old);
}

int kiosk(const std::string& user, const std::string& root, const std::string& bundle, const tool::Parsed& p) {
  if (root == "/" && ::geteuid() != 0) fail("--kiosk sets the machine up: run it as root");
  auto k = tool::paths::forKiosk(user, root);
  if (auto v = p.value("--keyboard")) k.keyboard = *v;
  if (auto v = p.value("--locale")) k.locale = *v;
  const std::string unit = tool::systemd::kioskUnitText(k);  // refuses a home systemd cannot start from
  // What the session needs of the machine, before anything is made. An unknown layout would leave
  // the session without any keyboard; the default one is checked where the machine has XKB's list.
  if (auto layouts = tool::machine::xkbLayouts())
    tool::machine::checkKeyboard(k.keyboard, *layouts);
  else if (p.has("--keyboard"))
    fail("cannot check --keyboard: this machine has no XKB rules (/usr/share/X11/xkb/rules/evdev.lst; install xkb-data)");
  // The default locale may come later with the runtime package (said below); one named is checked.
  const std::vector<std::string> locales = tool::machine::locales();
  if (p.has("--locale")) tool::machine::checkLocale(k.locale, locales);
  const auto queue = p.value("--printer");
  if (queue) tool::machine::checkPrinter(*queue);
  if (!fs::exists(bundle + "/kiosk")) fail(bundle + " has no kiosk launcher; install a newer release");
  // Root's own copy of this tool, for the commands an administrator runs as root later (connect
  // --user, uninstall --kiosk): the one in the user's bundle is the user's to change. Where
  // another account could change that copy (a /usr/local of the group staff's), nothing is made.
  const std::string rootTool = tool::paths::underRoot(root, tool::trust::rootCopy);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot)
    if (auto why = tool::trust::placeRefusal(rootTool)) fail(tool::trust::placeAdvice(rootTool, *why));
  // Whether the terminal runs here is asked of the launcher as the kiosk user, in the staged
  // copy that the user cannot change: nothing of the user's bundle ever runs as root.
  Stage stage(bundle);
  {
    io::Fd staged(::open(stage.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staged) fail("cannot open " + stage.dir() + ": " + std::strerror(errno));
    tool::home::asUser(k, staged.get(), [&] { checkRuns(stage.copy(), bundle); });
  }
  // Made where missing and given to the user, so updates can replace the bundle.
  auto opt = tool::home::openIn(k, root, tool::paths::bundleParent(), true);
  struct stat there {}, here {};
  const bool had = tool::home::entry(k, opt->get(), tool::paths::bundleName, k.bundle, &there);
  if (had && !S_ISDIR(there.st_mode)) fail(k.bundle + " is not a folder");
  // Run from the installed copy, the bundle is in place already.
  if (!(had && ::stat(bundle.c_str(), &here) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino))
    tool::home::asUser(k, opt->get(), [&] { swapBundle(stage.copy(), k.bundle); });
  if (queue) {
    // As the user, in the user's data folder, where the terminal reads it at each print.
    tool::home::asUserInDataFolder(k, root, [&] { tool::replaceHere(printer::fileName, *queue); });
  }
  tool::writeFile(rootTool, tool::readFile("/proc/self/exe"), 0755);
  // The folders it made are checked too (a mask that left them open to the group).
  if (auto why = asRoot ? tool::trust::refusal(rootTool) : std::nullopt) {
    std::error_code ec;
    fs::remove(rootTool, ec);
    fail(tool::trust::placeAdvice(rootTool, *why));
  }
  tool::writeFile(k.unit, unit);
  symlinkAt(tool::paths::unitFile("/"), k.wants);
  // The session takes the first console; no login prompt competes for it.
  symlinkAt("/dev/null", k.getty);
  if (root == "/" && tool::onPath("systemctl")) run({"systemctl", "daemon-reload"}, {.check = false});
  std::printf("installed the kiosk session: %s logs in on tty1 into %s (%s), locale %s, keyboard %s, %s; reboot "
              "to start it; as root, run %s from now on\n",
              user.c_str(), tool::paths::kioskLauncher(k).c_str(), k.unit.c_str(), k.locale.c_str(),
              k.keyboard.c_str(), queue ? ("printer " + *queue).c_str() : "printer asked at each print",
              rootTool.c_str());
  bool localeHere = true;
  try {
    tool::machine::checkLocale(k.locale, locales);
  } catch (const std::runtime_error&) {
    localeHere = false;
  }
  if (root == "/" && !localeHere)
    std::fprintf(stderr, "install: the locale %s is not generated on this machine, so the terminal's own dialogs "
                 "would be English: install the lumavesta-runtime package (it generates tr_TR.UTF-8) or run "
                 "dpkg-reconfigure locales\n", k.locale.c_str());
  return 0;
}

int installCmd(const tool::Args& args) {
  auto p = tool::parse(args, {"--autostart"}, {"--kiosk", "--root", "--keyboard", "--locale", "--printer"});
  tool::expect(p, 0);
  const std::string bundle = ownBundle();
  if (auto user = p.value("--kiosk")) return kiosk(*user, p.value("--root").value_or("/"), bundle, p);
  checkRuns(bundle, bundle);
  for (const char* o : {"--root", "--keyboard", "--locale", "--printer"})
    if (p.has(o)) throw tool::Usage(std::string(o) + " goes with --kiosk");

  const auto u = tool::paths::forThisUser();
  placeBundle(bundle, u.bundle);
  copyIcons(u.bundle, u.icons);
  const std::string entry =
      desktopEntry(bundleFile(u.bundle + "/" + tool::paths::appId + ".desktop"), u.bundle + "/AppRun");
  tool::writeFile(u.entry, entry);
  std::error_code ec;
  if (p.has("--autostart"))
    tool::writeFile(u.autostart, entry);
  else
    fs::remove(u.autostart, ec);
  const std::string version = T::versionOf(bundleFile(u.bundle + "/Info.json")).value_or("0.0.0");
  std::printf("installed Lumavesta %s in %s, menu entry %s%s\n", version.c_str(), u.bundle.c_str(), u.entry.c_str(),
              p.has("--autostart") ? (", autostart " + u.autostart).c_str() : "");
  return 0;
}

tool::Register reg({"install", "[--autostart] | --kiosk USER [--keyboard LAYOUT] [--locale LOCALE] [--printer NAME] [--root DIR]",
                    "copy this bundle to ~/.local/opt/Lumavesta.app (replacing an installed one), with its menu "
                    "entry and icon, and with --autostart an entry that starts it at login; as root, --kiosk USER "
                    "makes this machine log USER in on tty1 straight into the full-screen kiosk session, in "
                    "LOCALE (tr_TR.UTF-8) with the keyboard LAYOUT (tr, the Turkish Q; tr(f) for the F), both as the "
                    "machine has them, printing to the CUPS printer NAME without asking (else the kiosk asks)",
                    installCmd});

}  // namespace
}  // namespace cmd_install
