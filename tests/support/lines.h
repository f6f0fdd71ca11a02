#pragma once
// Lines of a program's output, read as they come from its pipe: for the end-to-end harness and
// the benchmarks, which wait for a program to say where it is.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace lvtest {

class Lines {
 public:
  explicit Lines(int fd = -1) : fd_(fd) {}
  // The next whole line (without its line feed), or nothing when none came before the deadline
  // or the output ended.
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::nullopt;
      if (r == 0) continue;
      char c[4096];
      ssize_t n = ::read(fd_, c, sizeof c);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(c, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace lvtest
