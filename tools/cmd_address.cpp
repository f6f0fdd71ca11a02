// lumavesta-tool address: what the terminal makes of an address typed on the setup page.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/address.h"
#include "tools/tool.h"

namespace cmd_address {
namespace {

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--json"});
  tool::expect(p, 1);
  const std::string& input = p.pos[0];
  const std::string address = T::norm(input);
  const bool lan = T::isLan(address);
  auto target = address.empty() ? std::nullopt : T::target(address);

  if (p.has("--json")) {
    // Input first, then what the terminal makes of it, in the order a reader follows.
    nlohmann::ordered_json j = {{"input", input}, {"address", address}, {"lan", lan}, {"target", nullptr}};
    if (target) j["target"] = *target;
    // Typed text may hold bytes that are not UTF-8; they are replaced rather than failing.
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  std::printf("address: %s\n", address.empty() ? "(empty)" : address.c_str());
  std::printf("kind:    %s\n", address.empty() ? "-" : lan ? "register (LAN, http)" : "cloud (https)");
  std::printf("target:  %s\n", target ? target->c_str() : "(none: no valid URL)");
  return 0;
}

tool::Register reg({"address", "[--json] TEXT",
                    "show the normalised address, its kind (register or cloud) and the start page", run});

}  // namespace
}  // namespace cmd_address
