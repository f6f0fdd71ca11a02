#include "shell/guard.h"

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace guard {

std::string freshSecret() {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (have < sizeof bytes) {
    // A kernel without getrandom: the library's own device, which reads the system's source.
    try {
      std::random_device dev;
      for (auto& b : bytes) b = static_cast<unsigned char>(dev());
    } catch (...) {
      return {};
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool obeyed(std::string_view pageSecret, std::string_view messageSecret) {
  return !pageSecret.empty() && messageSecret == pageSecret;
}

bool answerable(std::string_view pageSecret, std::uint64_t commits, const Asker& asker) {
  return obeyed(pageSecret, asker.secret) && commits == asker.commits;
}

namespace {

// The URL's scheme in lower case; empty when it has none.
std::string schemeOf(std::string_view url) {
  const char* scheme = g_uri_peek_scheme(std::string(url).c_str());  // interned: not freed
  return scheme ? scheme : std::string();
}

bool web(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool opensInView(std::string_view url) {
  const std::string scheme = schemeOf(url);
  if (web(scheme)) return true;
  // A document the page made itself (a receipt, an export) carries the page's own origin.
  if (scheme != "blob") return false;
  const std::string_view inner = url.substr(scheme.size() + 1);
  return web(schemeOf(inner)) && inner.substr(schemeOf(inner).size()).rfind("://", 0) == 0;
}

bool CrashLimit::allow(std::string_view page, Clock::time_point now) {
  if (page != page_) {
    page_ = std::string(page);
    times_.clear();
  }
  std::erase_if(times_, [now](Clock::time_point t) { return now - t >= within; });
  times_.push_back(now);
  return static_cast<int>(times_.size()) < most;
}

}  // namespace guard
