// lumavesta-tool find: the register search of the setup page's "Kasayı ağda bul", from the
// command line, so that an installer can see from a shell which registers the terminal would
// find on the shop's network. It sends exactly what the terminal sends.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/discovery.h"
#include "tools/tool.h"

namespace cmd_find {
namespace {

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--json"});
  tool::expect(p, 0);
  const std::vector<T::Kasa> found = T::findKasa();
  if (p.has("--json")) {
    // The "list" of the page's "bul" reply, as the page receives it.
    std::puts(T::toJson(found).dump().c_str());
    return 0;
  }
  if (found.empty()) std::puts("no register answered");
  for (const auto& k : found) std::printf("%s:%lld  %s\n", k.ip.c_str(), static_cast<long long>(k.port), k.name.c_str());
  return 0;
}

tool::Register reg({"find", "[--json]",
                    "search the network for registers as the setup page does: one UDP datagram \"ORBENO-KASA?\" to port "
                    "8096 of 255.255.255.255 and of every interface's broadcast address, replies gathered for 1.5 to 1.8 s",
                    run});

}  // namespace
}  // namespace cmd_find
