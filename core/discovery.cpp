// Register discovery: one UDP probe to every IPv4 broadcast address, answers gathered for a
// fixed window. Each call has its own socket, so searches running side by side never mix.
#include "core/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "core/io.h"

namespace T {
namespace {

constexpr char probe[] = "ORBENO-KASA?";
constexpr std::uint16_t probePort = 8096;
constexpr size_t replyMax = 1024;
constexpr auto window = std::chrono::milliseconds(1500);
constexpr char app[] = "orbeno-kasa";
constexpr char defaultName[] = "Orbeno Kasa";
// Any host on the network may answer: a flood of senders lists no more than this.
constexpr size_t maxRegisters = 256;

// 255.255.255.255 first, then the broadcast address of every broadcast-capable, non-loopback
// IPv4 interface in the order the system lists them. Up and running are not asked: a send to
// an interface that is down simply fails. Duplicates stay, and are probed as often.
std::vector<in_addr> destinations() {
  std::vector<in_addr> list{in_addr{htonl(INADDR_BROADCAST)}};
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return list;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_broadaddr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_BROADCAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    list.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr);
  }
  ::freeifaddrs(all);
  return list;
}

// A JSON number with an integral value that fits in 64 signed bits; 9000.0 counts, 9000.5 not.
std::optional<std::int64_t> integral(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// An IPv4 address written as a register announces it: four decimal numbers from 0 to 255, no
// leading zeros, nothing around them. Anything else (a host name, "name@host", a port) would
// show one address on the setup page and connect somewhere else.
bool dottedIpv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  char back[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, back, sizeof back) && text == back;
}

}  // namespace

std::optional<Kasa> readReply(std::string_view bytes, const std::string& sender) {
  bytes = bytes.substr(0, replyMax);
  // JSON allows no raw NUL byte anywhere, but the parser takes one as the end of its input and
  // would accept whatever came before it.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;  // a parse error is "discarded", not an object

  auto it = j.find("app");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>() != app) return std::nullopt;

  Kasa k{defaultName, sender, 8095};
  if (it = j.find("ip"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    if (!dottedIpv4(it->get_ref<const std::string&>())) return std::nullopt;
    k.ip = it->get<std::string>();
  }
  if (it = j.find("name"); it != j.end() && it->is_string()) k.name = it->get<std::string>();
  if (it = j.find("port"); it != j.end()) {
    if (auto port = integral(*it)) {
      if (*port < 1 || *port > 65535) return std::nullopt;  // no TCP port: a broken reply
      k.port = *port;
    }
  }
  return k;
}

nlohmann::json toJson(const Kasa& k) { return {{"name", k.name}, {"ip", k.ip}, {"port", k.port}}; }

nlohmann::json toJson(const std::vector<Kasa>& found) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : found) list.push_back(toJson(k));
  return list;
}

std::vector<Kasa> findKasa() {
  using Clock = std::chrono::steady_clock;
  // Not inherited by a process the terminal starts (the installer script).
  io::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return {};

  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  timeval wait{0, 300000};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  const std::vector<in_addr> to = destinations();
  for (int pass = 0; pass < 2; ++pass) {
    for (const in_addr& a : to) {
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(probePort);
      dst.sin_addr = a;
      ::sendto(sock.get(), probe, sizeof probe - 1, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    }
  }

  const auto deadline = Clock::now() + window;
  char buf[replyMax] = {};
  std::set<std::string> seen;
  std::vector<Kasa> found;
  while (Clock::now() < deadline) {
    sockaddr_in src{};
    socklen_t srcLen = sizeof src;
    ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
    if (n <= 0) continue;
    if (found.size() >= maxRegisters) continue;  // the list is full: every further sender is ignored
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
    // A sender counts once, by its first datagram, valid or not: the answers to the second
    // pass and to the other broadcast addresses end here.
    if (!seen.insert(text).second) continue;
    if (auto k = readReply({buf, static_cast<size_t>(n)}, text)) found.push_back(std::move(*k));
  }

  log("kasa arama: " + std::to_string(found.size()) + " kasa bulundu");
  return found;
}

}  // namespace T
