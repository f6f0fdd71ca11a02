// libFuzzer target: a register's reply datagram, any bytes. Beyond not crashing, every record
// read must be one the bridge can write into the page's JSON, and only the first 1024 bytes
// may count.
#include <glib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/discovery.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string sender = "10.77.1.2";
  const auto k = T::readReply(bytes, sender);
  if (size > 1024) require(k == T::readReply(bytes.substr(0, 1024), sender));
  if (!k) return 0;

  require(utf8(k->name) && utf8(k->ip) && !k->ip.empty());
  // Written as the page receives it, the record reads back the same.
  nlohmann::json record = {{"app", "orbeno-kasa"}, {"name", k->name}, {"ip", k->ip}, {"port", k->port}};
  const std::string text = record.dump();
  if (text.size() <= 1024) require(T::readReply(text, "10.77.9.9") == k);
  return 0;
}
