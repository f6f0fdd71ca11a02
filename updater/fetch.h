#pragma once
// Fetches from the update server, the manifest's (get) and the package's (download): no cached
// answer, redirects to https only, a limit on the body and a stall time-out.
#include <cstddef>
#include <optional>
#include <string>

#include "core/http.h"
#include "settings.h"
#include "updater/cause.h"
#include "updater/verify.h"

namespace Updater {

// Largest manifest held in memory and largest package written to disk; a larger one is a failed
// download.
inline constexpr std::size_t manifestMax = 1024 * 1024;
inline constexpr std::size_t packageMax = std::size_t{settings::updateMaxMb} * 1024 * 1024;
// Seconds without a byte after which a download fails; a slow but steady one goes on.
inline constexpr long stallSeconds = 600;

// What an exchange's outcome means for a fetch (pure): none for a 200.
Cause causeOf(const http::Response& r);
// A fetch of the update server: no cached answer, redirects to https only, at most maxBody bytes,
// failing after stall seconds without progress.
http::Request request(const std::string& url, const std::string& caFile, std::size_t maxBody, long stall);
// Updater thread only: body of a 200 answer (no cached answer, redirects to https only, at most
// maxBody bytes, failing after stall seconds without progress); else absent, with why when given.
std::optional<std::string> get(const std::string& url, const std::string& caFile = {},
                               std::size_t maxBody = manifestMax, long stall = stallSeconds,
                               Cause* why = nullptr);

struct Download {
  Cause cause = Cause::none;
  Digest digest{};    // of every byte written, when cause is none
  std::size_t size = 0;
  std::string error;  // for Cause::local: what the file system said
};
// Updater thread only: the body of a 200 answer, fetched as get() does, streamed into the new
// file path (created here, 0600, never through a link) and hashed on the way; only a few buffers
// of it are ever in memory. The file holds a partial body after a failure: the caller removes it.
Download download(const std::string& url, const std::string& path, const std::string& caFile = {},
                  std::size_t maxBody = packageMax, long stall = stallSeconds);

}  // namespace Updater
