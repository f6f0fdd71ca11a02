#pragma once
// Reading the values of a command's options and arguments, past what tool::parse splits them
// into. Any thread.
#include <string>

namespace tool {

// A whole number from lo to hi given to option, else a Usage error.
int wholeArg(const std::string& text, const char* option, int lo, int hi);

}  // namespace tool
