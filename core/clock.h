#pragma once
// The wall clock in the unit the system's records and addresses use: whole seconds since 1970,
// and such a time as text, in UTC or in local time.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace T {

inline std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// t in UTC as strftime's format has it (at most 63 bytes), e.g. "%Y-%m-%d %H:%M UTC".
inline std::string utcText(std::int64_t t, const char* format) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// t in the machine's local time, as utcText has it in UTC.
inline std::string localText(std::int64_t t, const char* format) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace T
