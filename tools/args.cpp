// Option values of the tool's commands (see args.h).
#include "tools/args.h"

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

}  // namespace tool
