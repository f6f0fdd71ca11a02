#pragma once
// The signature check of packages and signed manifest entries, and SHA-256.
#include <array>
#include <string>
#include <string_view>

namespace Updater {

using Digest = std::array<unsigned char, 32>;  // SHA-256

// Any thread. True only for a valid ECDSA P-256 / SHA-256 signature (standard base64 of raw
// r||s, or of strict DER when the raw reading fails) over exactly these bytes, under the key
// in keyFile (read at every call; a link there is no key file). Default key file:
// T::res() + "/update.pub".
bool verify(std::string_view package, std::string_view signature);
bool verify(std::string_view package, std::string_view signature, const std::string& keyFile);
// The same, given the SHA-256 digest of the package rather than its bytes.
bool verifyDigest(const Digest& digest, std::string_view signature, const std::string& keyFile);
Digest sha256(std::string_view bytes);

}  // namespace Updater
