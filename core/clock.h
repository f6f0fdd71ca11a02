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

// t as strftime's format has it (at most 63 bytes), broken down by toTm (gmtime_r, localtime_r).
inline std::string timeText(std::int64_t t, const char* format, std::tm* (*toTm)(const std::time_t*, std::tm*)) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  toTm(&tt, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// t in UTC, e.g. with "%Y-%m-%d %H:%M UTC".
inline std::string utcText(std::int64_t t, const char* format) { return timeText(t, format, gmtime_r); }
// t in the machine's local time, as the log's stamps are.
inline std::string localText(std::int64_t t, const char* format) { return timeText(t, format, localtime_r); }

}  // namespace T
