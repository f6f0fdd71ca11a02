// lumavesta-tool find: the register search of the setup page's "Kasayı ağda bul", from the
// command line. It broadcasts, so it runs only inside the test network of scripts/netns.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/t.h"
#include "tools/testnet.h"
#include "tools/tool.h"

namespace {

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--json"});
  tool::expect(p, 0);
  if (tool::testNetwork().empty()) {
    std::fprintf(stderr,
                 "lumavesta-tool find: refusing to broadcast outside the test network; run it as\n"
                 "  scripts/netns -- lumavesta-tool find%s\n",
                 p.has("--json") ? " --json" : "");
    return 1;
  }

  const std::vector<T::Kasa> found = T::findKasa();
  if (p.has("--json")) {
    // The "list" of the page's "bul" reply, as the page receives it.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : found) list.push_back({{"name", k.name}, {"ip", k.ip}, {"port", k.port}});
    std::puts(list.dump().c_str());
    return 0;
  }
  if (found.empty()) std::puts("no register answered");
  for (const auto& k : found) std::printf("%s:%lld  %s\n", k.ip.c_str(), static_cast<long long>(k.port), k.name.c_str());
  return 0;
}

tool::Register reg({"find", "[--json]",
                    "search the network for registers as the setup page does (only inside scripts/netns)", run});

}  // namespace
