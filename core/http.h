#pragma once
// One blocking HTTP(S) exchange through libcurl. Any thread but the main one. Never throws.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// What to do with a body that grows past Request::maxBody.
enum class Over {
  fail,   // the exchange fails: a download that is too large is no download
  drain,  // read on to the end but keep no more: the body is cut at the limit (truncated), and
          // the exchange still fails when the transfer does
};

// Why an exchange failed.
enum class Failure {
  none,
  transport,  // no connection, refused, TLS, a transfer cut off: every other transport error
  timeout,    // the time-out, or with stall set, the time without progress
  size,       // the body grew past maxBody (Over::fail)
  sink,       // Request::sink refused the body's bytes
};

struct Request {
  Request() = default;
  Request(std::string u, long t = 8, bool f = false, std::string ca = {})
      : url(std::move(u)), timeout(t), fresh(f), caFile(std::move(ca)) {}
  std::string url;
  long timeout = 8;     // seconds: for the whole exchange, or without progress when stall is set
  bool fresh = false;   // ask every cache on the way for a fresh answer
  std::string caFile;   // tests only; empty: the system's CA store
  std::size_t maxBody = 0;  // bytes of body kept at most; 0: no limit
  Over over = Over::fail;
  bool httpsOnly = false;   // redirects may lead to https only
  bool stall = false;       // timeout counts only time in which no byte arrives
  // When set, the body's bytes go here as they arrive, on the fetching thread, and not into
  // Response::body; maxBody counts them all the same. Answering false ends the exchange as
  // failed. Called for the final response's body only.
  std::function<bool(std::string_view)> sink;
};

struct Response {
  bool ok = false;      // a final HTTP response arrived (any status)
  long status = 0;      // the final status after redirects, when ok
  std::string body;
  bool truncated = false;  // the body was cut at maxBody (Over::drain)
  Failure failure = Failure::none;  // when !ok
  std::string error;    // transport failure text, when !ok
};

Response fetch(const Request& req);

}  // namespace http
