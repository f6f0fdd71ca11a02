// lumavesta-tool printer: which printer a kiosk prints to without asking, from a shell (over ssh,
// as install --kiosk --printer chose it). The name must be one of the printers CUPS serves; the
// choice goes into the user's data folder, where the terminal reads it at each print. --none
// takes the choice away: the kiosk then asks with its own print dialog.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/printer.h"
#include "tools/files.h"
#include "tools/install_paths.h"
#include "tools/kiosk_home.h"
#include "tools/machine.h"
#include "tools/tool.h"

namespace cmd_printer {
namespace {

using tool::fail;

// Writes or removes the printer file in the working folder.
void choose(const std::optional<std::string>& name) {
  if (name) return tool::replaceHere(printer::fileName, *name);
  if (::unlink(printer::fileName) != 0 && errno != ENOENT)
    fail(std::string("cannot remove ") + printer::fileName + ": " + std::strerror(errno));
}

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--none"}, {"--user", "--root"});
  tool::expect(p, p.has("--none") ? 0 : 1);
  std::optional<std::string> name;
  if (!p.has("--none")) {
    name = p.pos[0];
    tool::machine::checkPrinter(*name);
  }
  const std::string root = p.value("--root").value_or("/");
  std::string path;
  if (auto user = p.value("--user")) {
    const auto k = tool::paths::forKiosk(*user, root);
    path = k.data;
    // As the user, in the user's data folder opened without following links.
    tool::home::asUserInDataFolder(k, root, [&] { choose(name); });
  } else {
    if (p.has("--root")) throw tool::Usage("--root goes with --user");
    path = T::dir();
    tool::enterDataFolder(path);
    choose(name);
  }
  if (name)
    std::printf("saved %s in %s/%s; the kiosk prints there from its next print on\n", name->c_str(), path.c_str(),
                printer::fileName);
  else
    std::printf("removed %s/%s; the kiosk asks for the printer at each print\n", path.c_str(), printer::fileName);
  return 0;
}

tool::Register reg({"printer", "[--user USER [--root DIR]] NAME | --none",
                    "the CUPS printer NAME (one lpstat -e lists) becomes the one USER's kiosk prints to without "
                    "asking (written as USER, e.g. over ssh); --none: the kiosk asks with its own print dialog",
                    run});

}  // namespace
}  // namespace cmd_printer
