// The frame every subcommand is built on: the registry of commands and the option reader.
#include "tools/tool.h"

#include <algorithm>

namespace tool {
namespace {

// Static Register objects fill one list before main runs, and commands() reads it back. The list
// is a local static, built at its first use, so registration works whatever order the source files
// are initialised in.
std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}

}  // namespace

Register::Register(Command c) { registry().push_back(c); }

const std::vector<Command>& commands() { return registry(); }

std::optional<std::string> Parsed::value(const std::string& name) const {
  auto it = opts.find(name);
  if (it == opts.end()) return std::nullopt;
  return it->second;
}

// Options and positionals may be mixed. A lone "-" and an empty string count as positionals, a
// repeated option keeps its last value, and a valued option takes the next argument even when that
// starts with "-".
Parsed parse(const Args& args, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
  Parsed p;
  bool optsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optsDone || a.size() < 2 || a[0] != '-') {
      p.pos.push_back(a);
    } else if (a == "--") {
      optsDone = true;
    } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      p.opts[a] = "";
    } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= args.size()) throw Usage(a + " needs a value");
      p.opts[a] = args[++i];
    } else {
      throw Usage("unknown option " + a);
    }
  }
  return p;
}

void expect(const Parsed& p, size_t n) {
  if (p.pos.size() != n)
    throw Usage("expected " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
                std::to_string(p.pos.size()));
}

}  // namespace tool
