// lumavesta-tool connect: what the setup page's connect does, from a shell (over ssh, on a
// kiosk without a keyboard): the address is normalised and checked as the page checks it, and
// only an address that passes is saved, where the terminal reads it at its next start.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "core/address.h"
#include "core/files.h"
#include "core/io.h"
#include "tools/args.h"
#include "tools/check.h"
#include "tools/files.h"
#include "tools/install_paths.h"
#include "tools/kiosk_home.h"
#include "tools/tool.h"

namespace cmd_connect {
namespace {

using tool::fail;

int run(const tool::Args& args) {
  auto p = tool::parse(args, {}, {"--user", "--ca", "--root"});
  tool::expect(p, 1);
  const std::string caFile = tool::caFileOption(p);

  // The user is looked up before the check spends its time.
  const std::string root = p.value("--root").value_or("/");
  std::optional<tool::paths::Kiosk> k;
  std::string path;
  if (auto user = p.value("--user")) {
    k = tool::paths::forKiosk(*user, root);
    path = k->data;
  } else {
    if (p.has("--root")) throw tool::Usage("--root goes with --user");
    path = T::dir();
    // An administrator over ssh as root, following the docs for a kiosk, means its user's terminal.
    if (::geteuid() == 0) {
      std::string kiosk;
      std::ifstream unit(tool::paths::unitFile("/"));
      for (std::string line; std::getline(unit, line);)
        if (line.rfind("User=", 0) == 0) kiosk = line.substr(5);
      std::fprintf(stderr,
                   "connect: warning: run as root without --user, this saves the address for root (%s/server.txt), "
                   "which only a terminal run as root opens; for a user's terminal give --user USER%s\n",
                   path.c_str(), kiosk.empty() ? "" : (" (this machine's kiosk session runs as " + kiosk + ")").c_str());
    }
  }

  const std::string address = T::norm(p.pos[0]);
  std::optional<std::string> refused;
  if (address.empty()) {
    refused = T::emptyAddressText();
  } else if (k) {
    // The check reads what a server sends, so it runs as the user too, in a child process that
    // has become the user: root's process only hears the outcome ("" when the server passed).
    io::Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) fail(std::string("cannot open /: ") + std::strerror(errno));
    const std::string said =
        tool::home::asUserFor(*k, top.get(), [&] { return tool::runCheck(address, caFile).value_or(""); });
    if (!said.empty()) refused = said;
  } else {
    refused = tool::runCheck(address, caFile);
  }
  if (refused) {
    // The page's own text, as the person at the terminal would have read it.
    std::fprintf(stderr, "connect: %s: %s\nnothing saved\n", address.empty() ? "(empty)" : address.c_str(),
                 refused->c_str());
    return 1;
  }
  if (k) {
    // As the user, in the user's data folder opened without following links: whatever the user
    // put on the way reaches only what the user may change anyway.
    tool::home::asUserInDataFolder(*k, root, [&] { tool::replaceHere("server.txt", address); });
  } else {
    tool::enterDataFolder(path);
    tool::replaceHere("server.txt", address);
  }
  std::printf("saved %s in %s/server.txt; the terminal opens it at its next start%s\n", address.c_str(),
              path.c_str(),
              k ? " (a kiosk's: systemctl restart lumavesta-kiosk.service)" : "");
  return 0;
}

tool::Register reg({"connect", "[--user USER [--root DIR]] [--ca FILE] ADDRESS",
                    "check ADDRESS as the setup page does and, when it passes, save it as the server the terminal "
                    "opens (USER's, written as USER, e.g. a kiosk's over ssh); --ca trusts only FILE (tests)",
                    run});

}  // namespace
}  // namespace cmd_connect
