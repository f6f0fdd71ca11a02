#include "core/address.h"

#include <curl/curl.h>
#include <glib.h>

#include <memory>

#include "core/files.h"
#include "settings.h"

namespace T {
namespace {

// Unicode general category Zs, plus the tab: what norm trims.
bool isBlank(gunichar c) { return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; }

// Category Z, U+0009 to U+000D and U+0085: what readServer trims.
bool isBlankOrBreak(gunichar c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Trims code points matching pred from both ends of valid UTF-8 text. Text that is not valid
// UTF-8 is trimmed of ASCII blanks only, so nothing is ever cut inside a sequence.
template <typename Pred>
std::string_view trim(std::string_view s, Pred pred) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80 && pred(s.front())) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && pred(s.back())) s.remove_suffix(1);
    return s;
  }
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && pred(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !pred(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return {begin, static_cast<size_t>(end - begin)};
}

// The prefixes are ASCII and no other character lower-cases to one of their letters, so an
// ASCII case-insensitive comparison is the Unicode one.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::string norm(std::string_view input) {
  std::string_view s = trim(input, isBlank);
  if (startsWithNoCase(s, "http://")) s.remove_prefix(7);
  if (startsWithNoCase(s, "https://")) s.remove_prefix(8);

  std::string host;
  while (!s.empty()) {
    size_t slash = s.find('/');
    std::string_view piece = s.substr(0, slash);
    if (!piece.empty()) {
      host = piece;
      break;
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }

  if (!host.empty() && !isLan(host) && host.find('.') == std::string::npos) {
    host += '.';
    host += settings::cloudDomain;
  }
  if (isLan(host) && host.find(':') == std::string::npos) {
    host += ':';
    host += defaultPort;
  }
  return host;
}

bool isLan(std::string_view address) {
  // Every user-perceived character must be one ASCII digit, "." or ":"; any other code point,
  // a combining mark included, fails, so a byte test is exact.
  if (address.empty()) return false;
  for (char c : address)
    if (!((c >= '0' && c <= '9') || c == '.' || c == ':')) return false;
  return true;
}

bool validUrl(std::string_view text) {
  // curl reads "https:///x" as host "x"; a URL must name its host right after the scheme.
  std::string_view rest = startsWithNoCase(text, "http://")    ? text.substr(7)
                          : startsWithNoCase(text, "https://") ? text.substr(8)
                                                               : std::string_view();
  if (rest.empty() || rest.front() == '/') return false;
  // curl reads a C string: a NUL would end the URL early and pass a text that is not this one.
  if (text.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return false;
  const std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const bool hasHost = host[0] != '\0';
  curl_free(host);
  return hasHost;
}

const std::string& emptyAddressText() {
  // Never destroyed, like the paths: a worker may still read it while the process exits.
  static const std::string& text =
      *new std::string(std::string("Adres gerekli: kasa için 192.168.1.10:8095, bulut için firma.") + settings::cloudDomain);
  return text;
}

std::optional<std::string> target(std::string_view address) {
  std::string url = isLan(address) ? "http://" + std::string(address) + "/public/pos/login.php"
                                   : "https://" + std::string(address) + "/public/garson/index.php";
  if (!validUrl(url)) return std::nullopt;
  return url;
}

std::optional<std::string> readServer() {
  // Never through a link, as every file of the data folder is read.
  const auto whole = readSmall(serverFile());
  if (!whole) return std::nullopt;
  std::string_view text(*whole);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  text = trim(text, isBlankOrBreak);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void saveServer(std::string_view address) { replaceFile(serverFile(), address); }

}  // namespace T
