// lumavesta-tool check: what the setup page's connect would tell the user about an address.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/address.h"
#include "core/gptr.h"
#include "tools/args.h"
#include "tools/check.h"
#include "tools/tool.h"

namespace cmd_check {
namespace {

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--json"}, {"--ca"});
  tool::expect(p, 1);
  const std::string caFile = tool::caFileOption(p);

  const std::string address = T::norm(p.pos[0]);
  const std::optional<std::string> message = address.empty() ? T::emptyAddressText() : tool::runCheck(address, caFile);

  if (p.has("--json")) {
    nlohmann::ordered_json j = {{"address", address}, {"ok", !message}, {"message", nullptr}};
    if (message) j["message"] = *message;
    // Typed text may hold bytes that are not UTF-8; they are replaced rather than failing.
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::printf("address: %s\n", address.empty() ? "(empty)" : address.c_str());
    std::printf("result:  %s\n", message ? message->c_str() : "ok");
  }
  return message ? 1 : 0;
}

tool::Register reg({"check", "[--json] [--ca FILE] TEXT",
                    "normalise TEXT as the setup page does and check that server with one request; "
                    "--ca trusts only FILE (tests)",
                    run});

}  // namespace
}  // namespace cmd_check
