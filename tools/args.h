#pragma once
// Reading the values of a command's options and arguments, past what tool::parse splits them
// into. Any thread.
#include <string>

#include "tools/tool.h"

namespace tool {

// A whole number from lo to hi given to option, else a Usage error.
int wholeArg(const std::string& text, const char* option, int lo, int hi);

// The file of --ca, the only CA a server check then trusts: "" when it is not given, a Usage
// error when it is given but cannot be read.
std::string caFileOption(const Parsed& p);

}  // namespace tool
