// libFuzzer target: whatever a user may type into the address field. Beyond not crashing,
// a normalised address names one host: no path, a port on every LAN address, and no broken
// UTF-8 made out of valid input. Its start page, as curl reads it, is on that host and port.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/address.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// What curl reads from a URL: the parts the terminal's requests go by.
struct Parts {
  std::string scheme, host, port, path;  // port empty when the URL names none
};

std::optional<Parts> curlParts(const std::string& url) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Parts p;
  const std::pair<CURLUPart, std::string*> wanted[] = {
      {CURLUPART_SCHEME, &p.scheme}, {CURLUPART_HOST, &p.host}, {CURLUPART_PORT, &p.port}, {CURLUPART_PATH, &p.path}};
  for (auto [part, into] : wanted) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text) *into = text;
    curl_free(text);
  }
  return p;
}

// curl writes a numeric IPv4 host (127.1, 010.0.0.1) in dotted decimal: the same address.
bool sameHost(const std::string& typed, const std::string& read) {
  if (typed == read) return true;
  in_addr a{}, b{};
  return ::inet_aton(typed.c_str(), &a) == 1 && ::inet_aton(read.c_str(), &b) == 1 && a.s_addr == b.s_addr;
}

// curl drops leading zeros of a port.
bool samePort(const std::string& typed, const std::string& read) {
  if (typed.empty() || read.empty()) return typed == read;
  if (typed.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::strtoul(typed.c_str(), nullptr, 10) == std::strtoul(read.c_str(), nullptr, 10);
}

// The start page of an address is on the host and port the address names, over http for a
// register and https otherwise. An address holding "@", "?", "#" or "%" is left out: the rules
// keep typed user information, queries and escapes as they are, and curl reads them as such.
void requireStartPageOnTheAddress(const std::string& address, const std::string& url) {
  if (address.find_first_of("@?#%") != std::string::npos) return;
  const auto parts = curlParts(url);
  require(parts.has_value());
  const size_t colon = address.rfind(':');
  const bool named = colon != std::string::npos && address.find(']', colon) == std::string::npos;
  const std::string host = named ? address.substr(0, colon) : address;
  const std::string port = named ? address.substr(colon + 1) : std::string();
  require(sameHost(host, parts->host));
  require(samePort(port, parts->port));
  const bool lan = T::isLan(address);
  require(parts->scheme == (lan ? "http" : "https"));
  require(parts->path == (lan ? "/public/pos/login.php" : "/public/garson/index.php"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string address = T::norm(input);
  require(address.find('/') == std::string::npos);
  if (T::isLan(address)) require(address.find(':') != std::string::npos);
  if (utf8(input)) require(utf8(address));
  if (address.empty()) return 0;
  if (auto url = T::target(address)) {
    require(T::validUrl(*url));
    requireStartPageOnTheAddress(address, *url);
  }
  return 0;
}
