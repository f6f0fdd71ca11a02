// Option values of the tool's commands (see args.h).
#include "tools/args.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tools/tool.h"

namespace tool {

int wholeArg(const std::string& text, const char* option, int lo, int hi) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || n < lo || n > hi)
    throw Usage(std::string(option) + " must be a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got '" + text + "'");
  return static_cast<int>(n);
}

std::string caFileOption(const Parsed& p) {
  const std::string caFile = p.value("--ca").value_or("");
  if (p.has("--ca") && (caFile.empty() || ::access(caFile.c_str(), R_OK) != 0))
    throw Usage("cannot read CA file '" + caFile + "'");
  return caFile;
}

}  // namespace tool
