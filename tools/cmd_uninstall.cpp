// lumavesta-tool uninstall: removes what install made for this user (or, with --kiosk USER, the
// kiosk session of a dedicated machine). The data folder with the saved address and the log
// stays unless --purge is given, so a later install connects straight to the same register.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/home.h"
#include "tools/place.h"
#include "tools/run.h"
#include "tools/tool.h"

namespace {

namespace fs = std::filesystem;
using tool::place::removeAll;

bool removeFile(const std::string& path) {
  std::error_code ec;
  return fs::remove(path, ec);
}

std::string dataNote(const std::string& data, bool purge) {
  if (!fs::exists(data)) return "";
  if (purge) {
    removeAll(data);
    return "; removed the data folder " + data;
  }
  return "; kept the data folder " + data + " (--purge removes it)";
}

// The folder that holds folder/name of the kiosk user's home when there is such an entry, each
// component checked on the way as install checks it.
std::optional<io::Fd> holder(const tool::place::Kiosk& k, const std::string& root,
                             const std::vector<std::string>& folder, const std::string& name, const std::string& path) {
  auto dir = tool::home::openIn(k, root, folder, false);
  if (!dir || !tool::home::entry(k, dir->get(), name, path)) return std::nullopt;
  return dir;
}

// Removes name from the folder dir of the kiosk user's home, as the user.
void removeAsUser(const tool::place::Kiosk& k, int dir, const std::string& name, const std::string& path) {
  tool::home::asUser(k, dir, [&] {
    std::error_code ec;
    fs::remove_all(name, ec);
    if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
  });
}

int kiosk(const std::string& user, const std::string& root, bool purge) {
  if (root == "/" && ::geteuid() != 0) throw std::runtime_error("--kiosk changes the machine: run it as root");
  auto k = tool::place::forKiosk(user, root);
  // The home is checked before anything changes, so a refusal leaves the session as it was.
  auto bundle = holder(k, root, {".local", "opt"}, tool::place::bundleName, k.bundle);
  std::optional<io::Fd> data;
  if (purge) data = holder(k, root, {".local", "share"}, "Lumavesta", k.data);
  const bool had = fs::exists(k.unit);
  removeFile(k.wants);
  removeFile(k.unit);
  std::error_code ec;
  // Only the mask that install put there: a link to /dev/null.
  if (fs::is_symlink(k.getty) && fs::read_symlink(k.getty, ec) == "/dev/null") removeFile(k.getty);
  if (bundle) removeAsUser(k, bundle->get(), tool::place::bundleName, k.bundle);
  std::string note;
  if (data) {
    removeAsUser(k, data->get(), "Lumavesta", k.data);
    note = "; removed the data folder " + k.data;
  } else if (!purge && fs::exists(k.data)) {
    note = "; kept the data folder " + k.data + " (--purge removes it)";
  }
  if (root == "/" && g_find_program_in_path("systemctl")) tool::run({"systemctl", "daemon-reload"}, {.check = false});
  std::printf("%s %s; tty1 has its login prompt again%s\n", had ? "removed the kiosk session of" : "no kiosk session for",
              user.c_str(), note.c_str());
  return 0;
}

int uninstallCmd(const tool::Args& args) {
  auto p = tool::parse(args, {"--purge"}, {"--kiosk", "--root"});
  tool::expect(p, 0);
  if (auto user = p.value("--kiosk")) return kiosk(*user, p.value("--root").value_or("/"), p.has("--purge"));
  if (p.has("--root")) throw tool::Usage("--root goes with --kiosk");

  const auto u = tool::place::forThisUser();
  const bool had = fs::exists(u.bundle);
  removeAll(u.bundle);
  bool entries = removeFile(u.entry);
  entries |= removeFile(u.autostart);
  for (size_t i = 1; i < u.icons.size(); i += 2) removeFile(u.icons[i]);
  std::printf("%s%s\n",
              had || entries ? ("removed " + u.bundle + " and its menu and autostart entries").c_str()
                             : ("nothing installed in " + u.bundle).c_str(),
              dataNote(u.data, p.has("--purge")).c_str());
  return 0;
}

tool::Register reg({"uninstall", "[--purge] [--kiosk USER [--root DIR]]",
                    "remove what install made (the bundle in ~/.local/opt, the menu, autostart and icon files, or "
                    "with --kiosk the kiosk session); the data folder stays unless --purge",
                    uninstallCmd});

}  // namespace
