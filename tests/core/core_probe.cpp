// core_probe: the connection core's file operations, one run per process, so that tests see the
// data folder, the log and the server file exactly as a fresh start of the terminal does. The
// data folder comes from XDG_DATA_HOME and the time zone from TZ, as for the terminal.
//   core_probe log MESSAGE...                one T::log call per message, in order
//   core_probe logmany THREADS LINES TAG GO  creates the file GO.TAG, waits for the file GO,
//                                            then THREADS threads each log LINES lines of
//                                            probe::manyMessage
//   core_probe save ADDRESS                  T::saveServer
//   core_probe read                          prints T::readServer(); exit status 3 when absent
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/files.h"
#include "core/io.h"
#include "tests/core/probe.h"

namespace {

int logMany(int threads, int lines, const std::string& tag, const std::string& go) {
  // The test creates GO once every process has said it is ready, so their threads all start
  // writing together rather than one process after the other.
  if (!io::Fd(::open((go + "." + tag).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) return 4;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(go.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) return 4;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t)
    all.emplace_back([=] {
      for (int n = 0; n < lines; ++n) T::log(probe::manyMessage(tag, t, n));
    });
  for (auto& th : all) th.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "log") {
    for (size_t i = 1; i < a.size(); ++i) T::log(a[i]);
    return 0;
  }
  if (a.size() == 5 && a[0] == "logmany") return logMany(std::stoi(a[1]), std::stoi(a[2]), a[3], a[4]);
  if (a.size() == 2 && a[0] == "save") {
    T::saveServer(a[1]);
    return 0;
  }
  if (a.size() == 1 && a[0] == "read") {
    auto s = T::readServer();
    if (!s) return 3;
    std::fwrite(s->data(), 1, s->size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: core_probe log MESSAGE... | logmany THREADS LINES TAG GO | save ADDRESS | read\n");
  return 2;
}
