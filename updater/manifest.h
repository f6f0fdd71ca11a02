#pragma once
// The manifest the update server offers (pure): where it lies, and what a body of it holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/rollout.h"
#include "updater/verify.h"

namespace Updater {

// The update folder below the update base, and below the publisher's output folder: it holds
// latest.json, the packages and the rollback report's address (rollback.h).
inline constexpr char updateFolder[] = "/orbeno-terminal";

// The manifest's key for packages of this build: "linux-" and the build's architecture as the
// kernel names machines (uname -m), so one manifest serves every kind of machine in a shop.
#if defined(__x86_64__)
#define LV_BUILD_ARCH "x86_64"
#elif defined(__aarch64__)
#define LV_BUILD_ARCH "aarch64"
#elif defined(__arm__)
#define LV_BUILD_ARCH "armv7l"
#elif defined(__i386__)
#define LV_BUILD_ARCH "i686"
#elif defined(__riscv) && __riscv_xlen == 64
#define LV_BUILD_ARCH "riscv64"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LV_BUILD_ARCH "ppc64le"
#elif defined(__s390x__)
#define LV_BUILD_ARCH "s390x"
#elif defined(__loongarch64)
#define LV_BUILD_ARCH "loongarch64"
#else
#error "no update platform key for this architecture"
#endif
inline constexpr char platformKey[] = "linux-" LV_BUILD_ARCH;

// What a manifest body offers. Absent when the body is not a JSON object with a text
// "version"; package is set only for a platformKey entry with a text "url" that begins
// with "https://" and a text "signature".
// The entry may carry its own signature too, "entrySignature", over entryText() of its
// "size" and "sha256": then the download stops past that size and a package of another hash is
// refused before anything reads it. size and sha256 are set when readable (a whole number, 64
// hex digits).
struct Package {
  std::string url, signature;
  std::optional<std::string> entrySignature;
  std::optional<std::uint64_t> size;
  std::optional<Digest> sha256;
};
// rollout is set when the manifest has one; a "rollout" that cannot be read holds the version
// back (a share of 0), as a halt does: a staged release never reaches everyone by mistake.
struct Manifest {
  std::string version;  // V, exactly as received
  std::optional<Package> package;
  std::optional<Rollout> rollout;
};
std::optional<Manifest> readManifest(std::string_view body);
// The manifest address at unix time now.
std::string manifestUrl(const std::string& base, std::int64_t now);

}  // namespace Updater
