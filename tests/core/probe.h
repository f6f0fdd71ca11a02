#pragma once
// What core_probe writes when many threads log at once; shared by the probe and the tests that
// check every one of those lines came out whole.
#include <string>

namespace probe {

// The message of line n of thread t in the process tagged tag. Every tenth is longer than a
// memory page, so a line that the kernel split would show.
inline std::string manyMessage(const std::string& tag, int t, int n) {
  size_t len = n % 10 == 0 ? 4000 + static_cast<size_t>(t * 997 + n * 31) % 5000
                           : static_cast<size_t>(t * 31 + n * 7) % 200;
  return tag + " t" + std::to_string(t) + " n" + std::to_string(n) + " " +
         std::string(len, static_cast<char>('a' + (t + n) % 26));
}

}  // namespace probe
