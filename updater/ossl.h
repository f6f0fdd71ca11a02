#pragma once
// Ownership of OpenSSL values spelled out in the type: a unique_ptr whose deleter is the type's
// own free function, so no OpenSSL value is freed by hand. Any thread; the pointers themselves
// are not shared between threads.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace ossl {

template <auto fn>
struct Free {
  template <typename P>
  void operator()(P* p) const {
    fn(p);
  }
};
template <typename T, auto fn>
using Ptr = std::unique_ptr<T, Free<fn>>;

using Key = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bio = Ptr<BIO, BIO_free>;
using Sig = Ptr<ECDSA_SIG, ECDSA_SIG_free>;
using Bn = Ptr<BIGNUM, BN_free>;
using BnCtx = Ptr<BN_CTX, BN_CTX_free>;
using Group = Ptr<EC_GROUP, EC_GROUP_free>;
using Point = Ptr<EC_POINT, EC_POINT_free>;
using Cert = Ptr<X509, X509_free>;
using CertExt = Ptr<X509_EXTENSION, X509_EXTENSION_free>;

// Bytes and text that OpenSSL allocated for the caller (OPENSSL_free is a macro, hence no Free).
struct MemFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <typename T>
using Mem = std::unique_ptr<T, MemFree>;

// Standard base64 with padding, on one line: the form a manifest carries a signature in.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace ossl
