// The package signature check: ECDSA P-256 with SHA-256 under the publisher's key file.
#include "updater/verify.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/gptr.h"
#include "updater/ossl.h"

namespace Updater {
namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// One PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) of a P-256 key, with nothing but blanks
// after it; a private key, another curve or stray text is refused.
ossl::Key keyFrom(std::string_view text) {
  if (text.size() > INT_MAX) return nullptr;
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) return nullptr;
  ossl::Mem<char> nameOwn(name), headerOwn(header);
  ossl::Mem<unsigned char> derOwn(der);
  char tail[256];
  for (int n; (n = BIO_read(bio.get(), tail, sizeof tail)) > 0;)
    if (!blank(std::string_view(tail, static_cast<size_t>(n)))) return nullptr;
  if (std::string_view(name) != "PUBLIC KEY" || *header != '\0') return nullptr;

  const unsigned char* p = der;
  ossl::Key key(d2i_PUBKEY(nullptr, &p, len));
  if (!key || p != der + len || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr))
    return nullptr;
  if (std::string_view(group) != SN_X9_62_prime256v1) return nullptr;
  return key;
}

// The key file: UTF-8 text holding one or more such blocks, one after the other with only blanks
// around them. Several keys let a publisher ship the next key in a release signed with the
// current one before switching to it. Any block that is not a good key refuses the whole file.
// Like every file the terminal trusts, it is read only when it is a plain file, not a link.
std::vector<ossl::Key> readKeys(const std::string& path) {
  auto text = T::readSmall(path);
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return {};
  std::vector<ossl::Key> keys;
  std::string_view rest(*text);
  constexpr std::string_view begin = "-----BEGIN ", end = "-----END ";
  for (;;) {
    const auto at = rest.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    if (rest.substr(0, begin.size()) != begin) return {};
    // The block runs to the end of its END line.
    const auto stop = rest.find(end);
    if (stop == std::string_view::npos) return {};
    const auto lineEnd = rest.find('\n', stop);
    const std::string_view block = rest.substr(0, lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
    ossl::Key key = keyFrom(block);
    if (!key) return {};
    keys.push_back(std::move(key));
    rest.remove_prefix(block.size());
  }
  return keys;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet with padding and nothing else: a line break, a space or a missing "=" fails.
std::optional<std::string> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX / 2) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < text.size() - pad; ++i)
    if (!isBase64Char(text[i])) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);  // DecodeBlock counts the padding as zero bytes
  return out;
}

std::string toDer(const ECDSA_SIG* sig) {
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig, &out);
  if (n <= 0) return {};
  ossl::Mem<unsigned char> own(out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Raw r||s: exactly 64 bytes, each half a big-endian integer.
std::optional<std::string> rawToDer(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ossl::Sig sig(ECDSA_SIG_new());
  ossl::Bn r(BN_bin2bn(bytes, 32, nullptr)), s(BN_bin2bn(bytes + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  // The signature owns both numbers now.
  (void)r.release();
  (void)s.release();
  std::string der = toDer(sig.get());
  if (der.empty()) return std::nullopt;
  return der;
}

// DER only: OpenSSL's reader also takes BER forms (long or indefinite lengths, padded integers),
// so the signature is re-encoded and must come back byte for byte; trailing data fails too.
bool strictDer(std::string_view der) {
  if (der.size() > INT_MAX) return false;
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  ossl::Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  return sig && p == end && toDer(sig.get()) == der;
}

}  // namespace

bool verify(std::string_view package, std::string_view signature) {
  return verify(package, signature, T::res() + "/update.pub");
}

bool verify(std::string_view package, std::string_view signature, const std::string& keyFile) {
  return verifyDigest(sha256(package), signature, keyFile);
}

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
    d.fill(0);  // the signature of no package is checked against this
  return d;
}

bool verifyDigest(const Digest& digest, std::string_view signature, const std::string& keyFile) {
  const std::vector<ossl::Key> keys = readKeys(keyFile);
  if (keys.empty()) return false;
  auto bytes = fromBase64(signature);
  if (!bytes) return false;
  // The DER reading is tried only when the raw one fails, never after a raw signature failed.
  std::string der;
  if (auto fromRaw = rawToDer(*bytes)) {
    der = std::move(*fromRaw);
  } else if (strictDer(*bytes)) {
    der = std::move(*bytes);
  } else {
    return false;
  }

  // ECDSA signs the SHA-256 digest: checked from the digest, the package need not be in memory.
  for (const auto& key : keys) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
      continue;
    if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data(),
                        digest.size()) == 1)
      return true;
  }
  return false;
}

}  // namespace Updater
