// Keys and signatures of the publisher commands (see sign.h).
#include "tools/sign.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "tools/files.h"
#include "tools/tool.h"

namespace tool {
namespace {

// Reads PEM keys through OpenSSL and makes ECDSA signatures as base64 text. readPrivateKey gives
// the PEM reader the passphrase callback together with an Asked record, where the callback notes
// that it was called and why it failed, since it can return only a length or -1. sslError takes
// the oldest entry of the thread's OpenSSL error queue and clears the rest, so a later message
// does not show a stale error.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Lives on readPrivateKey's stack for one PEM read; pass is borrowed and must outlast that read.
struct Asked {
  const Passphrase* pass;
  std::string path;
  bool asked = false;
  std::string why;  // why no passphrase could be had
};

// OpenSSL asks for the passphrase only for an encrypted key. The descriptor's first line, or
// the controlling terminal's answer; nothing when neither can be had (no descriptor given and
// no terminal, as under a CI job), and the key is then refused with the reason.
int passphrase(char* buf, int size, int, void* data) {
  auto* a = static_cast<Asked*>(data);
  a->asked = true;
  std::string got;
  if (a->pass->fd) {
    char c;
    for (;;) {
      // One byte at a time, so nothing after the line feed is taken from the descriptor and a
      // later reader still finds it.
      const ssize_t n = ::read(*a->pass->fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        a->why = "cannot read the passphrase from descriptor " + std::to_string(*a->pass->fd) + ": " +
                 std::strerror(errno);
        return -1;
      }
      if (n == 0 || c == '\n') break;
      got += c;
    }
    if (!got.empty() && got.back() == '\r') got.pop_back();
  } else {
    io::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) {
      a->why = "no terminal to ask its passphrase on: give it with --passphrase-fd N";
      return -1;
    }
    // The open only proves that there is a controlling terminal; EVP_read_pw_string opens the
    // terminal for itself.
    tty.reset();
    // The byte beyond size holds the terminating zero after an answer of full length.
    std::vector<char> typed(static_cast<size_t>(size) + 1, '\0');
    const std::string prompt = "passphrase of " + a->path + ": ";
    if (EVP_read_pw_string(typed.data(), size, prompt.c_str(), 0) != 0) {
      OPENSSL_cleanse(typed.data(), typed.size());
      a->why = "no passphrase was typed";
      return -1;
    }
    got = typed.data();
    OPENSSL_cleanse(typed.data(), typed.size());
  }
  // OpenSSL's buffer is counted, not zero-terminated, so a passphrase of exactly size bytes still
  // fits: with size 1024, 1024 bytes pass and 1025 are refused.
  if (got.empty() || got.size() > static_cast<size_t>(size)) {
    OPENSSL_cleanse(got.data(), got.size());
    if (a->why.empty()) a->why = got.empty() ? "the passphrase is empty" : "the passphrase is too long";
    return -1;
  }
  std::memcpy(buf, got.data(), got.size());
  const int n = static_cast<int>(got.size());
  OPENSSL_cleanse(got.data(), got.size());
  return n;
}

}  // namespace

ossl::Key readPrivateKey(const std::string& path, const Passphrase& pass) {
  std::string pem = readFile(path);
  if (pem.size() > INT_MAX) fail(path + ": not a PEM private key");
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Asked asked{&pass, path, false, {}};
  ossl::Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase, &asked) : nullptr);
  // The memory BIO reads pem in place, so it is wiped only after parsing, yet before the checks
  // below, which leave by throwing.
  OPENSSL_cleanse(pem.data(), pem.size());
  // An empty why here means the callback did supply a passphrase and OpenSSL still could not open
  // the key with it.
  if (!key && asked.asked)
    fail(path + ": an encrypted key that could not be opened: " +
         (asked.why.empty() ? "wrong passphrase (" + sslError() + ")" : asked.why));
  if (!key) fail(path + ": not a PEM private key (" + sslError() + ")");
  char group[64] = {};
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      !EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) ||
      std::string_view(group) != SN_X9_62_prime256v1)
    fail(path + ": not a P-256 (prime256v1) key");
  return key;
}

Passphrase passphraseOption(const std::optional<std::string>& fd) {
  if (!fd) return {};
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(fd->c_str(), &end, 10);
  // strtol turns an empty text into 0 with end at its zero byte, so emptiness is tested by itself;
  // "3x" stops at the x and is refused. F_GETFD fails for a number that is not an open descriptor.
  if (fd->empty() || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX || ::fcntl(static_cast<int>(n), F_GETFD) < 0)
    throw Usage("--passphrase-fd takes an open file descriptor, not '" + *fd + "'");
  return {static_cast<int>(n)};
}

std::vector<ossl::Key> readPublicKeys(const std::string& path) {
  std::string pem = readFile(path);
  std::vector<ossl::Key> keys;
  if (pem.size() > INT_MAX) return keys;
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Ends at the end of the file or at the first block that does not parse; keys read before it are
  // kept.
  while (bio) {
    ossl::Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) break;
    keys.push_back(std::move(key));
  }
  ERR_clear_error();  // the end of the file reads as an error
  return keys;
}

bool matchesOne(EVP_PKEY* key, const std::vector<ossl::Key>& keys) {
  // EVP_PKEY_eq gives 0 for different keys and negative values for keys it cannot compare, so only
  // 1 counts as a match.
  for (const auto& k : keys)
    if (EVP_PKEY_eq(key, k.get()) == 1) return true;
  return false;
}

std::string sign(EVP_PKEY* key, std::string_view data, bool der) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With no output buffer, EVP_DigestSign only reports the largest size the signature can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    fail("signing failed: " + sslError());
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    fail("signing failed: " + sslError());
  // A DER signature varies in length with r and s, so the bytes beyond the real length are cut
  // off.
  out.resize(len);
  if (der) return ossl::base64(out);

  const auto* p = reinterpret_cast<const unsigned char*>(out.data());
  ossl::Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size())));
  if (!sig) fail("signing failed: " + sslError());
  unsigned char raw[64];
  // Each number is padded on the left with zeros to 32 bytes: an r of 31 bytes gets one leading
  // zero, and s still starts at byte 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    fail("signing failed: r or s does not fit 32 bytes");
  return ossl::base64(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

}  // namespace tool
