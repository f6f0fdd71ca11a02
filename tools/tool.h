#pragma once
// The frame of lumavesta-tool: each subcommand lives in its own cmd_*.cpp and registers itself
// with a static tool::Register, so adding one touches no shared file.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

using Args = std::vector<std::string>;

// Thrown for bad usage: the frame prints the message and the synopsis and exits with 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Command {
  const char* name;
  const char* synopsis;  // arguments after the name, e.g. "[--json] TEXT"
  const char* summary;   // one line for --help
  int (*run)(const Args& args);
};

struct Register {
  explicit Register(Command c);
};
// Every command registered so far, in the order of registration.
const std::vector<Command>& commands();

// Options and positional arguments of one subcommand. Flags take no value; valued options
// take the next argument. "--" ends the options. Unknown options are a Usage error.
struct Parsed {
  std::map<std::string, std::string> opts;  // present flags map to ""
  std::vector<std::string> pos;
  bool has(const std::string& name) const { return opts.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;
};
Parsed parse(const Args& args, const std::vector<std::string>& flags,
             const std::vector<std::string>& valued = {});

// Exactly n positional arguments, else a Usage error.
void expect(const Parsed& p, size_t n);

}  // namespace tool
