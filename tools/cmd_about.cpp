// lumavesta-tool about: which installation this is and where it keeps its files, as the terminal
// itself sees them when started from the same bundle by the same user.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "tools/tool.h"

namespace cmd_about {
namespace {

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--json"});
  tool::expect(p, 0);
  // The first use of the data folder creates it, exactly as a start of the terminal would.
  const std::pair<const char*, const std::string&> facts[] = {
      {"version", T::version()}, {"bundle", T::bundle()},         {"res", T::res()},
      {"dir", T::dir()},         {"serverFile", T::serverFile()}, {"logPath", T::logPath()},
  };
  if (p.has("--json")) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (auto& [key, value] : facts) j[key] = value;
    // Paths are bytes; any that are not UTF-8 are replaced rather than failing.
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  for (auto& [key, value] : facts)
    std::printf("%-12s%s\n", (std::string(key) + ":").c_str(), value.empty() ? "(none)" : value.c_str());
  return 0;
}

tool::Register reg({"about", "[--json]",
                    "show the version, the bundle and resource folders, the data folder and its two files",
                    run});

}  // namespace
}  // namespace cmd_about
