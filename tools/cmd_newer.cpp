// lumavesta-tool newer: what the terminal's update check makes of a manifest version.
#include <cstdio>

#include "tools/tool.h"
#include "updater/version.h"

namespace cmd_newer {
namespace {

int run(const tool::Args& args) {
  // Taken verbatim, not through tool::parse: a version such as "-1.2" is input, not an option.
  if (args.size() != 2)
    throw tool::Usage("expected 2 arguments, got " + std::to_string(args.size()));
  // A candidate spelt otherwise than canonically is no manifest to the check.
  if (!Updater::canonical(args[1])) {
    std::puts("ignored");
    return 0;
  }
  switch (Updater::compare(args[0], args[1])) {
    case Updater::Verdict::newer:
      std::puts("newer");
      break;
    case Updater::Verdict::notNewer:
      std::puts("not-newer");
      break;
    case Updater::Verdict::ignored:
      std::puts("ignored");
      break;
  }
  return 0;
}

tool::Register reg({"newer", "RUNNING CANDIDATE",
                    "print newer, not-newer or ignored: whether the update check offers CANDIDATE to RUNNING",
                    run});

}  // namespace
}  // namespace cmd_newer
