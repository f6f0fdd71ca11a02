#pragma once
// Keys and signatures for the publisher commands (keygen, sign, verify, release).
// Failures throw std::runtime_error with a message for the publisher; the tool's frame prints
// it and exits with 1.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/ossl.h"

namespace tool {

// Where the passphrase of an encrypted private key comes from: the first line read from the
// descriptor passFd when one is given, else a prompt on the controlling terminal (/dev/tty).
// A key that is not encrypted needs neither.
struct Passphrase {
  std::optional<int> fd;
};
// The P-256 private key in a PEM file (PKCS#8, encrypted PKCS#8 or SEC 1).
ossl::Key readPrivateKey(const std::string& path, const Passphrase& pass = {});
// The --passphrase-fd value of a command's options.
Passphrase passphraseOption(const std::optional<std::string>& fd);
// Every public key of a PEM file (one or several "PUBLIC KEY" blocks, as a bundle's
// Resources/update.pub holds them); empty when it holds none.
std::vector<ossl::Key> readPublicKeys(const std::string& path);
// Whether the private key's public half is one of keys.
bool matchesOne(EVP_PKEY* key, const std::vector<ossl::Key>& keys);
// The ECDSA P-256 / SHA-256 signature of data, as base64 of raw r||s (64 bytes) or of DER.
std::string sign(EVP_PKEY* key, std::string_view data, bool der);

}  // namespace tool
