// Fetches from the update server: what an exchange's outcome means, the one request both fetches
// make, and the manifest's (get) and the package's (download) fetch on top of it.
#include "updater/fetch.h"

#include <openssl/evp.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/io.h"
#include "updater/ossl.h"
#include "updater/work.h"

namespace Updater {

// Turns the result of one HTTP exchange into a Cause, and builds the manifest and package fetches
// on the same request settings. get() hands back the body in memory, while download() passes each
// piece through a sink that writes it to a new file and then hashes it. The digest is finished
// only after the exchange succeeded and the file closed without error.
Cause causeOf(const http::Response& r) {
  if (!r.ok) {
    switch (r.failure) {
      case http::Failure::timeout:
        return Cause::timeout;
      case http::Failure::size:
        return Cause::tooLarge;
      case http::Failure::sink:
        return Cause::local;
      default:
        return Cause::connection;
    }
  }
  if (r.status == 200) return Cause::none;
  return r.status >= 500 && r.status <= 599 ? Cause::serverError : Cause::status;
}

http::Request request(const std::string& url, const std::string& caFile, std::size_t maxBody, long stall) {
  http::Request req;
  req.url = url;
  req.timeout = stall;
  req.stall = true;  // a slow shop line that keeps moving is not cut off
  req.fresh = true;
  req.caFile = caFile;
  req.maxBody = maxBody;
  req.over = http::Over::fail;
  req.httpsOnly = true;
  return req;
}

std::optional<std::string> get(const std::string& url, const std::string& caFile, std::size_t maxBody, long stall,
                               Cause* why) {
  auto reply = http::fetch(request(url, caFile, maxBody, stall));
  const Cause cause = causeOf(reply);
  // Set on success too, to none, so a caller's old value does not linger.
  if (why) *why = cause;
  if (cause != Cause::none) return std::nullopt;
  return std::move(reply.body);
}

Download download(const std::string& url, const std::string& path, const std::string& caFile, std::size_t maxBody,
                  long stall) {
  Download out;
  io::Fd fd = createNew(path);
  if (!fd) {
    out.cause = Cause::local;
    out.error = fileError(errno, "Failed to create file", path);
    return out;
  }
  ossl::MdCtx md(EVP_MD_CTX_new());
  int writeErr = 0;
  http::Request req = request(url, caFile, maxBody, stall);
  req.sink = [&](std::string_view bytes) {
    // Cleared first so that a failed write which sets no errno is reported as EIO and not as some
    // earlier call's error.
    errno = 0;
    if (!io::writeAll(fd.get(), bytes)) {
      writeErr = errno ? errno : EIO;
      return false;
    }
    out.size += bytes.size();
    return EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()) == 1;
  };
  const bool hashing = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  // Without a working hash no request is made; the default response only fills the place and is
  // never read for a cause.
  const http::Response reply = hashing ? http::fetch(req) : http::Response{};
  const bool closed = fd.close();
  // Saved at once, because later calls may overwrite errno before the close result is looked at.
  const int closeErr = errno;
  // Local faults come before causeOf(). When writeErr is still 0, the write succeeded and the hash
  // is what failed, hence the other message.
  if (!hashing || (!reply.ok && reply.failure == http::Failure::sink)) {
    out.cause = Cause::local;
    out.error = writeErr ? fileError(writeErr, "Failed to write file", path) : "SHA-256: " + path;
    return out;
  }
  out.cause = causeOf(reply);
  if (out.cause != Cause::none) return out;
  // A close can report a write error that the writes themselves did not, so a complete 200 answer
  // may still end as a local failure.
  if (!closed) {
    out.cause = Cause::local;
    out.error = fileError(closeErr, "Failed to write file", path);
    return out;
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out.digest.data(), &len) != 1 || len != out.digest.size()) {
    out.cause = Cause::local;
    out.error = "SHA-256: " + path;
  }
  return out;
}

}  // namespace Updater
