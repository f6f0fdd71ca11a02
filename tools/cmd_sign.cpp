// lumavesta-tool sign: the signature text of an update package, ready for the manifest.
#include <fcntl.h>
#include <glib.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/gptr.h"
#include "core/io.h"
#include "tools/sign.h"
#include "tools/tool.h"

namespace tool {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// No passphrase prompt on the terminal: an encrypted key is refused instead.
int noPassword(char*, int, int, void*) { return -1; }

}  // namespace

std::string readFile(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("cannot read " + path + ": it is a folder");
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));  // one allocation for a file that keeps its size
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void writeFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    fail("cannot create " + dir + ": " + std::strerror(errno));
  GError* raw = nullptr;
  if (!g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, static_cast<int>(mode), &raw)) {
    GPtr<GError> e(raw);
    fail(e->message);
  }
}

Mapped::Mapped(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("cannot read " + path + ": not a regular file");
  size_ = static_cast<size_t>(st.st_size);
  if (size_ == 0) return;  // nothing to map; bytes() is empty
  data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data_ == MAP_FAILED) {
    data_ = nullptr;
    fail("cannot read " + path + ": " + std::strerror(errno));
  }
}

Mapped::~Mapped() {
  if (data_) munmap(data_, size_);
}

ossl::Key readPrivateKey(const std::string& path) {
  std::string pem = readFile(path);
  if (pem.size() > INT_MAX) fail(path + ": not a PEM private key");
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
  if (!key) fail(path + ": not an unencrypted PEM private key (" + sslError() + ")");
  char group[64] = {};
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      !EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) ||
      std::string_view(group) != SN_X9_62_prime256v1)
    fail(path + ": not a P-256 (prime256v1) key");
  return key;
}

std::string sign(EVP_PKEY* key, std::string_view data, bool der) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    fail("signing failed: " + sslError());
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    fail("signing failed: " + sslError());
  out.resize(len);
  if (der) return ossl::base64(out);

  const auto* p = reinterpret_cast<const unsigned char*>(out.data());
  ossl::Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size())));
  if (!sig) fail("signing failed: " + sslError());
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    fail("signing failed: r or s does not fit 32 bytes");
  return ossl::base64(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

namespace {

int run(const Args& args) {
  auto p = parse(args, {"--der"}, {"--key"});
  expect(p, 1);
  auto keyFile = p.value("--key");
  if (!keyFile) throw Usage("--key PRIVATE is required");
  ossl::Key key = readPrivateKey(*keyFile);
  std::puts(sign(key.get(), Mapped(p.pos[0]).bytes(), p.has("--der")).c_str());
  return 0;
}

Register reg({"sign", "--key PRIVATE PACKAGE [--der]",
              "print the base64 signature of PACKAGE for the manifest (raw r||s; DER with --der)", run});

}  // namespace
}  // namespace tool
