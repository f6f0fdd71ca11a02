// libFuzzer target: whatever a user may type into the address field. Beyond not crashing,
// a normalised address names one host: no path, a port on every LAN address, and no broken
// UTF-8 made out of valid input.
#include <glib.h>

#include <cstdlib>

#include "core/t.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string address = T::norm(input);
  require(address.find('/') == std::string::npos);
  if (T::isLan(address)) require(address.find(':') != std::string::npos);
  if (utf8(input)) require(utf8(address));
  if (address.empty()) return 0;
  if (auto url = T::target(address)) require(T::validUrl(*url));
  return 0;
}
