#pragma once
// The wall clock in the unit the system's records and addresses use: whole seconds since 1970.
#include <chrono>
#include <cstdint>

namespace T {

inline std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace T
