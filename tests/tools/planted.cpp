// A library that another account leaves beside a program. Should a loader ever take it, it
// leaves a file saying as whom it ran, in the folder that LV_PLANTED_SPOT names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

__attribute__((constructor)) static void planted() {
  const char* spot = std::getenv("LV_PLANTED_SPOT");
  if (!spot) return;
  const std::string path = std::string(spot) + "/planted." + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string uid = std::to_string(::geteuid()) + "\n";
  [[maybe_unused]] const auto n = ::write(fd, uid.data(), uid.size());
  ::close(fd);
}
