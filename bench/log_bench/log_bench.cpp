// log_bench: how fast T::log appends lines, next to the plainest append a C program can do on
// the same disk: open with O_APPEND, one write of the same line, close, for every line. Prints
// lines per second for 1 and 8 threads and the ratio T::log / plain. It judges nothing.
//   log_bench [FOLDER]   both files go to a fresh folder inside FOLDER (default: the temporary
//                        folder), which is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/io.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto roundTime = std::chrono::milliseconds(1000);
constexpr int rounds = 3;
const std::string message = "kayıtlı adres: 192.168.1.10:8095";

// Lines per second that `threads` threads reach together, each calling one() in a loop.
double rate(int threads, const std::function<void()>& one) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> all;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    all.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        one();
        ++n;
      }
      total += n;
    });
  std::this_thread::sleep_for(roundTime);
  stop = true;
  for (auto& th : all) th.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::string folder = base + "/log-bench-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    std::perror("log_bench: mkdtemp");
    return 1;
  }
  // Before the first use of T: the data folder is fixed then for the whole run.
  ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  const std::string plainPath = folder + "/plain.txt";
  const std::string line = T::logLine(message, static_cast<std::int64_t>(std::time(nullptr)));

  auto viaLog = [] { T::log(message); };
  auto plain = [&] {
    int fd = ::open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    io::writeAll(fd, line);
    ::close(fd);
  };

  std::printf("log_bench: %zu-byte lines into %s, median of %d rounds of %lld ms\n", line.size(), folder.c_str(),
              rounds, static_cast<long long>(roundTime.count()));
  std::printf("%-8s %16s %16s %8s\n", "threads", "T::log lines/s", "plain lines/s", "ratio");
  for (int threads : {1, 8}) {
    std::vector<double> logRates, plainRates;
    for (int r = 0; r < rounds; ++r) {  // interleaved, so that a slow moment of the disk hits both
      plainRates.push_back(rate(threads, plain));
      logRates.push_back(rate(threads, viaLog));
    }
    double l = median(logRates), p = median(plainRates);
    std::printf("%-8d %16.0f %16.0f %8.2f\n", threads, l, p, l / p);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
