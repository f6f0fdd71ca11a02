#include "core/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <new>

namespace http {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// Requests run on detached threads that may still be ending (their OpenSSL thread state going)
// when the process exits; OpenSSL's own exit handler would free its locks under them. So
// OpenSSL is told, before anything else in the process uses it, to leave its state to the
// end of the process.
[[maybe_unused]] const bool noExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// curl_global_init is not safe to race with itself; a function-local static runs it once,
// whichever thread comes first, and every other caller waits for it.
bool globalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A package announces its size; taking the memory once saves the copies of repeated growth.
// A size beyond this is not believed up front: the body then grows as it arrives.
constexpr curl_off_t maxReserve = 256 * 1024 * 1024;

struct Sink {
  CURL* curl;
  std::string* body;
  const Request* req;
  std::size_t seen = 0;  // body bytes that arrived, kept or not
  bool over = false;     // past maxBody with Over::fail
  bool refused = false;  // the request's sink answered false
  bool truncated = false;
  bool reserved = false;
};

// Hands n bytes to the request's sink or appends them to the body.
bool keep(Sink* sink, const char* data, size_t n) {
  if (n == 0) return true;
  if (sink->req->sink) {
    if (sink->req->sink(std::string_view(data, n))) return true;
    sink->refused = true;
    return false;
  }
  if (!sink->reserved) {
    sink->reserved = true;
    const std::size_t max = sink->req->maxBody;
    curl_off_t len = -1;
    curl_off_t cap = maxReserve;
    if (max) cap = std::min(cap, static_cast<curl_off_t>(max));
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0)
      sink->body->reserve(static_cast<size_t>(std::min(len, cap)));
    else if (max)
      // Length unknown: growth by doubling would leave up to twice the limit in the heap on the
      // way. Room for the limit costs address space only; pages count once bytes land there.
      sink->body->reserve(static_cast<size_t>(cap));
  }
  sink->body->append(data, n);
  return true;
}

// Called by libcurl on the fetching thread; nothing may be thrown back through C.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  const std::size_t max = sink->req->maxBody;
  try {
    if (max && sink->seen + n > max) {
      if (sink->req->over == Over::fail) {
        sink->over = true;
        return 0;  // ends the transfer: memory never holds more than the limit
      }
      // Keep what fits and count the rest as read, so the transfer runs to its own end.
      const size_t fits = sink->seen < max ? max - sink->seen : 0;
      if (!keep(sink, data, fits)) return 0;
      sink->seen += n;
      sink->truncated = true;
      return n;
    }
    if (!keep(sink, data, n)) return 0;
    sink->seen += n;
  } catch (...) {
    // Out of memory, or the sink threw: libcurl ends the transfer with a write error.
    sink->refused = static_cast<bool>(sink->req->sink);
    return 0;
  }
  return n;
}

Response failure(Failure why, std::string text) {
  Response r;
  r.failure = why;
  r.error = std::move(text);
  return r;
}

Failure classify(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? Failure::timeout : Failure::transport;
}

Response perform(const Request& req) {
  if (req.url.find('\0') != std::string::npos) return failure(Failure::transport, "URL holds a NUL byte");
  if (!globalInit()) return failure(Failure::transport, "libcurl could not be initialised");
  Easy curl(curl_easy_init());
  if (!curl) return failure(Failure::transport, "libcurl could not be initialised");
  CURL* c = curl.get();

  Response r;
  Sink sink{c, &r.body, &req};
  char detail[CURL_ERROR_SIZE] = {};
  List headers;
  if (req.fresh) {
    // HTTP/1.0 caches only know Pragma; both ask for an answer from the origin.
    for (const char* h : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
      curl_slist* l = curl_slist_append(headers.get(), h);
      if (!l) return failure(Failure::transport, "out of memory");
      if (!headers) headers.reset(l);  // later appends keep the same head
    }
  }

  bool set = curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  // A redirect may lead to another web page, never to a file or another protocol.
  set = set && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https") == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L) == CURLE_OK;
  if (req.stall) {
    // A slow but steady download goes on; one that moves less than a byte a second for the
    // whole time-out ends. Connecting has the same limit.
    const long s = std::max(req.timeout, 1L);
    set = set && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s) == CURLE_OK;
    set = set && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s * 1000L) == CURLE_OK;
  } else {
    set = set && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(req.timeout, 1L) * 1000L) == CURLE_OK;
  }
  // Signals cannot be used from threads; the threaded resolver keeps the time-out anyway.
  set = set && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (!req.caFile.empty()) {
    // The given file is then the only trust anchor, so a test sees exactly its own CA.
    set = set && curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (headers) set = set && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  set = set && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail) == CURLE_OK;
  if (!set) return failure(Failure::transport, "libcurl refused an option");

  const CURLcode rc = curl_easy_perform(c);
  if (sink.over)
    return failure(Failure::size, "the body is larger than " + std::to_string(req.maxBody) + " bytes");
  if (sink.refused) return failure(Failure::sink, "the body could not be stored");
  if (rc != CURLE_OK) {
    // A body cut at the limit still fails here when its transfer did: what was cut off later
    // is the transport's error, not an answer.
    std::string text = curl_easy_strerror(rc);
    if (detail[0]) text += std::string(": ") + detail;
    return failure(classify(rc), std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.ok = true;
  r.status = status;
  r.truncated = sink.truncated;
  return r;
}

}  // namespace

Response fetch(const Request& req) {
  try {
    return perform(req);
  } catch (const std::bad_alloc&) {
    return failure(Failure::transport, "out of memory");
  } catch (...) {
    return failure(Failure::transport, "internal error");
  }
}

}  // namespace http
