// lumavesta-tool: the terminal's companion for support staff and publishers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "core/end.h"
#include "tools/tool.h"
#include "tools/trust.h"

namespace tool {
namespace {

void help(FILE* out) {
  std::fprintf(out, "usage: lumavesta-tool COMMAND [ARGS]\n\ncommands:\n");
  auto all = commands();
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return std::strcmp(a.name, b.name) < 0; });
  for (auto& c : all) std::fprintf(out, "  %s %s\n      %s\n", c.name, c.synopsis, c.summary);
  std::fprintf(out, "\nlumavesta-tool COMMAND --help shows one command.\n");
}

}  // namespace
}  // namespace tool

namespace {

int dispatch(int argc, char** argv) {
  using namespace tool;
  // Before anything is read or run: as root, only a copy that no other account can change.
  if (auto why = trust::rootRefusal()) {
    std::fputs(trust::rootAdvice(*why).c_str(), stderr);
    return 1;
  }
  Args args(argv + 1, argv + argc);
  if (args.empty()) {
    help(stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    help(stdout);
    return 0;
  }
  const auto& all = commands();
  auto it = std::find_if(all.begin(), all.end(), [&](auto& c) { return args[0] == c.name; });
  if (it == all.end()) {
    std::fprintf(stderr, "lumavesta-tool: unknown command '%s'\n", args[0].c_str());
    help(stderr);
    return 2;
  }
  Args rest(args.begin() + 1, args.end());
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
    std::printf("usage: lumavesta-tool %s %s\n  %s\n", it->name, it->synopsis, it->summary);
    return 0;
  }
  try {
    return it->run(rest);
  } catch (const Usage& e) {
    std::fprintf(stderr, "lumavesta-tool %s: %s\nusage: lumavesta-tool %s %s\n", it->name, e.what(), it->name,
                 it->synopsis);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumavesta-tool %s: %s\n", it->name, e.what());
    return 1;
  }
}

}  // namespace

// A command may leave a detached worker behind (a server check, a search): ended at once, as
// the terminal is (core/end.h).
int main(int argc, char** argv) { endProgram(dispatch(argc, argv)); }
