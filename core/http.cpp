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
  std::size_t max;  // 0: no limit
  bool over = false;
  bool reserved = false;
};

// Called by libcurl on the fetching thread; nothing may be thrown back through C.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  try {
    if (!sink->reserved) {
      sink->reserved = true;
      curl_off_t len = -1;
      curl_off_t cap = maxReserve;
      if (sink->max) cap = std::min(cap, static_cast<curl_off_t>(sink->max));
      if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0)
        sink->body->reserve(static_cast<size_t>(std::min(len, cap)));
      else if (sink->max)
        // Length unknown: growth by doubling would leave up to twice the limit in the heap on the
        // way. Room for the limit costs address space only; pages count once bytes land there.
        sink->body->reserve(static_cast<size_t>(cap));
    }
    if (sink->max && sink->body->size() + n > sink->max) {
      // Keep what fits, then end the transfer: memory never holds more than the limit.
      sink->body->append(data, sink->max - sink->body->size());
      sink->over = true;
      return 0;
    }
    sink->body->append(data, n);
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with a write error
  }
  return n;
}

Response failure(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

Response perform(const Request& req) {
  if (req.url.find('\0') != std::string::npos) return failure("URL holds a NUL byte");
  if (!globalInit()) return failure("libcurl could not be initialised");
  Easy curl(curl_easy_init());
  if (!curl) return failure("libcurl could not be initialised");
  CURL* c = curl.get();

  Response r;
  Sink sink{c, &r.body, req.maxBody};
  char detail[CURL_ERROR_SIZE] = {};
  List headers;
  if (req.fresh) {
    // HTTP/1.0 caches only know Pragma; both ask for an answer from the origin.
    for (const char* h : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
      curl_slist* l = curl_slist_append(headers.get(), h);
      if (!l) return failure("out of memory");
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
  if (!set) return failure("libcurl refused an option");

  const CURLcode rc = curl_easy_perform(c);
  if (sink.over) {
    if (req.over == Over::fail) return failure("the body is larger than " + std::to_string(req.maxBody) + " bytes");
    // The write callback only sees the final response's body, so its status is known here.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.ok = true;
    r.status = status;
    r.truncated = true;
    return r;
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (detail[0]) text += std::string(": ") + detail;
    return failure(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.ok = true;
  r.status = status;
  return r;
}

}  // namespace

Response fetch(const Request& req) {
  try {
    return perform(req);
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  } catch (...) {
    return failure("internal error");
  }
}

}  // namespace http
