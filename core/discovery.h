#pragma once
// Register discovery on the local network, and the JSON record of a register found.
// Nothing here throws.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace T {

struct Kasa {
  std::string name;
  std::string ip;
  std::int64_t port = 8095;
  bool operator==(const Kasa&) const = default;
};
// Never on the main thread: blocks 1.5 to 1.8 s. Writes one log line. Lists at most 256
// registers; senders after those are ignored.
std::vector<Kasa> findKasa();
// Reads one reply datagram (at most its first 1024 bytes) from sender; pure. A reply whose
// non-empty "ip" is not a dotted IPv4 address, or whose integral "port" lies outside 1 to
// 65535, is no register's.
std::optional<Kasa> readReply(std::string_view bytes, const std::string& sender);
// Pure. A register as the setup page lists it, {"name", "ip", "port"}, and the page's list of
// them; `lumavesta-tool find --json` prints the same list.
nlohmann::json toJson(const Kasa& k);
nlohmann::json toJson(const std::vector<Kasa>& found);

}  // namespace T
