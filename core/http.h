#pragma once
// One blocking HTTP(S) exchange through libcurl. Any thread but the main one. Never throws.
#include <string>

namespace http {

struct Request {
  std::string url;
  long timeout = 8;     // seconds for the whole exchange
  bool fresh = false;   // ask every cache on the way for a fresh answer
  std::string caFile;   // tests only; empty: the system's CA store
};

struct Response {
  bool ok = false;      // a final HTTP response arrived (any status)
  long status = 0;      // the final status after redirects, when ok
  std::string body;
  std::string error;    // transport failure text, when !ok
};

Response fetch(const Request& req);

}  // namespace http
