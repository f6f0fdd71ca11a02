// The package signature check against the Wycheproof vectors and real OpenSSL keys, and the
// publisher commands keygen, sign and verify of lumavesta-tool.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/servers.h"
#include "updater/ossl.h"
#include "updater/verify.h"

namespace {

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test setup: ") + what);
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Decoding for the test's own use; the strictness under test is Updater::verify's.
std::string unb64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  need(n >= 0, "base64");
  size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

using lvtest::readAll;

void writeAll(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  need(static_cast<bool>(out), "write file");
}

ossl::Key newKey(const char* curve) {
  ossl::Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  need(k != nullptr, "key generation");
  return k;
}

template <typename Write>
std::string pem(Write write) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  need(bio && write(bio.get()), "PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}
std::string publicPem(EVP_PKEY* k) {
  return pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k) == 1; });
}
std::string pkcs8Pem(EVP_PKEY* k) {
  return pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}
std::string sec1Pem(EVP_PKEY* k) {
  return pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_ex(b, k, nullptr, nullptr, 0, nullptr, nullptr, nullptr, "type-specific") == 1;
  });
}

std::string derSign(EVP_PKEY* k, std::string_view data) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  need(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k) == 1 &&
           EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) == 1,
       "sign");
  std::string out(len, '\0');
  need(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, data.size()) == 1, "sign");
  out.resize(len);
  return out;
}

std::string rawOf(const ECDSA_SIG* sig) {
  unsigned char raw[64];
  need(BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32,
       "raw signature");
  return std::string(reinterpret_cast<char*>(raw), 64);
}

std::string derToRaw(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  need(sig != nullptr, "DER signature");
  return rawOf(sig.get());
}

// OpenSSL's own answer for a DER signature, as a cross-check of the test's vectors.
bool opensslVerifies(EVP_PKEY* k, const std::string& der, std::string_view data) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// ---- Wycheproof: both files, every vector, converted as the folder's README says ----

void runWycheproof(const std::string& file) {
  std::ifstream in(std::string(LV_TESTDATA) + "/wycheproof/" + file);
  ASSERT_TRUE(in) << file;
  auto doc = nlohmann::json::parse(in);
  lvtest::TempDir dir;
  const std::string keyFile = dir.file("update.pub");
  int judged = 0, acceptable = 0;
  for (const auto& group : doc.at("testGroups")) {
    writeAll(keyFile, group.at("publicKeyPem").get<std::string>());
    for (const auto& t : group.at("tests")) {
      const std::string result = t.at("result");
      if (result == "acceptable") {
        ++acceptable;
        continue;
      }
      const bool got = Updater::verify(fromHex(t.at("msg")), ossl::base64(fromHex(t.at("sig"))), keyFile);
      EXPECT_EQ(got, result == "valid") << file << " tcId " << t.at("tcId") << " (" << t.at("comment").get<std::string>()
                                        << ") sig " << t.at("sig").get<std::string>();
      ++judged;
    }
  }
  EXPECT_EQ(judged + acceptable, doc.at("numberOfTests").get<int>()) << file << ": not every vector ran";
}

TEST(VerifyWycheproof, DerFile) { runWycheproof("ecdsa_secp256r1_sha256_test.json"); }
TEST(VerifyWycheproof, P1363File) { runWycheproof("ecdsa_secp256r1_sha256_p1363_test.json"); }

// ---- The order rule: 64 bytes are read raw only, even when they are valid DER ----

// A valid DER signature of exactly 64 bytes: r and s of 29 bytes each. Ordinary signing almost
// never gives that, so the key is made to fit instead: pick a point R whose x is r, then
// Q = r^-1 (s R - e G) makes (r, s) a valid signature of msg under Q.
struct Der64 {
  ossl::Key key;
  std::string der, raw;
};

Der64 makeDer64(std::string_view msg) {
  ossl::Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::BnCtx ctx(BN_CTX_new());
  need(group && ctx, "curve");
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  ossl::Bn r(BN_new()), s(BN_new()), e(BN_new()), rInv(BN_new()), a(BN_new()), b(BN_new());
  ossl::Point R(EC_POINT_new(group.get())), Q(EC_POINT_new(group.get()));
  need(r && s && e && rInv && a && b && R && Q, "numbers");
  // 29-byte values with the top bit clear, so DER needs no leading zero byte.
  std::string rBytes(29, '\x11'), sBytes(29, '\x22');
  need(BN_bin2bn(reinterpret_cast<const unsigned char*>(rBytes.data()), 29, r.get()) &&
           BN_bin2bn(reinterpret_cast<const unsigned char*>(sBytes.data()), 29, s.get()),
       "r, s");
  while (EC_POINT_set_compressed_coordinates(group.get(), R.get(), r.get(), 0, ctx.get()) != 1) {
    need(BN_add_word(r.get(), 1) == 1, "next x");
  }
  unsigned char digest[32];
  unsigned int dlen = 0;
  need(EVP_Digest(msg.data(), msg.size(), digest, &dlen, EVP_sha256(), nullptr) == 1, "digest");
  need(BN_bin2bn(digest, 32, e.get()) && BN_mod_inverse(rInv.get(), r.get(), n, ctx.get()) &&
           BN_mod_mul(a.get(), s.get(), rInv.get(), n, ctx.get()) &&    // a = s / r
           BN_mod_mul(b.get(), e.get(), rInv.get(), n, ctx.get()) &&    // b = e / r
           BN_mod_sub(b.get(), n, b.get(), n, ctx.get()) &&              // b = -e / r
           EC_POINT_mul(group.get(), Q.get(), b.get(), R.get(), a.get(), ctx.get()) == 1,
       "public point");
  unsigned char pub[65];
  need(EC_POINT_point2oct(group.get(), Q.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, ctx.get()) == 65,
       "point bytes");
  char groupName[] = SN_X9_62_prime256v1;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub),
                         OSSL_PARAM_construct_end()};
  ossl::PkeyCtx kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  need(kctx && EVP_PKEY_fromdata_init(kctx.get()) == 1 &&
           EVP_PKEY_fromdata(kctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) == 1,
       "public key");
  Der64 out{ossl::Key(k), {}, {}};

  ossl::Sig sig(ECDSA_SIG_new());
  need(sig && ECDSA_SIG_set0(sig.get(), BN_dup(r.get()), BN_dup(s.get())) == 1, "signature");
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  need(len > 0, "DER");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  out.raw = rawOf(sig.get());
  return out;
}

TEST(Verify, SixtyFourByteDerIsReadRawOnly) {
  lvtest::TempDir dir;
  const std::string msg = "Lumavesta paket";
  Der64 v = makeDer64(msg);
  ASSERT_EQ(v.der.size(), 64u);
  ASSERT_TRUE(opensslVerifies(v.key.get(), v.der, msg)) << "the made vector is not a valid DER signature";
  writeAll(dir.file("update.pub"), publicPem(v.key.get()));
  EXPECT_FALSE(Updater::verify(msg, ossl::base64(v.der), dir.file("update.pub")));
  EXPECT_TRUE(Updater::verify(msg, ossl::base64(v.raw), dir.file("update.pub")));  // the same r, s read raw
}

// ---- Forms, base64 and key files, with real keys ----

class VerifyKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4096; ++i) package += static_cast<char>((i * 131 + 7) & 0xff);
    other = package + "!";
    writeAll(pubFile, publicPem(key.get()));
    der = derSign(key.get(), package);
    raw = derToRaw(der);
  }
  lvtest::TempDir dir;
  ossl::Key key = newKey("P-256");
  std::string pubFile = dir.file("update.pub");
  std::string package, other, der, raw;
};

std::string wrap(const std::string& text, size_t width, const std::string& nl) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) out += (i ? nl : "") + text.substr(i, width);
  return out;
}

TEST_F(VerifyKeys, SignatureTexts) {
  std::string changed = package;
  changed[1000] ^= 0x01;
  const std::string rawB64 = ossl::base64(raw), derB64 = ossl::base64(der);
  // A signature text with '+' or '/', to see that the URL-safe alphabet is refused.
  std::string alphabet;
  for (int i = 0; alphabet.empty() && i < 64; ++i) {
    std::string t = ossl::base64(derToRaw(derSign(key.get(), package)));
    if (t.find_first_of("+/") != std::string::npos) alphabet = t;
  }
  ASSERT_FALSE(alphabet.empty());
  std::string urlSafe = alphabet;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Row {
    const char* name;
    const std::string& data;
    std::string sig;
    bool ok;
  } rows[] = {
      {"raw form", package, rawB64, true},
      {"DER form", package, derB64, true},
      {"raw, another signature text of the same package", package, alphabet, true},
      {"raw, package changed in one byte", changed, rawB64, false},
      {"DER, package changed in one byte", changed, derB64, false},
      {"raw, package one byte longer", other, rawB64, false},
      {"signature of another package", package, ossl::base64(derToRaw(derSign(key.get(), other))), false},
      {"wrapped at 64 with LF", package, wrap(derB64, 64, "\n"), false},
      {"wrapped at 76 with CRLF", package, wrap(rawB64, 76, "\r\n"), false},
      {"trailing line feed", package, rawB64 + "\n", false},
      {"four line feeds inside, length still a multiple of 4", package, std::string(rawB64).insert(44, "\n\n\n\n"),
       false},
      {"four spaces inside", package, std::string(derB64).insert(48, "    "), false},
      {"four leading spaces", package, "    " + rawB64, false},
      {"four trailing line feeds", package, derB64 + "\n\n\n\n", false},
      {"leading space", package, " " + rawB64, false},
      {"padding removed", package, rawB64.substr(0, rawB64.size() - 2), false},
      {"padding doubled", package, rawB64 + "==", false},
      {"URL-safe alphabet", package, urlSafe, false},
      {"empty text", package, "", false},
      {"DER with a trailing zero byte", package, ossl::base64(der + std::string(1, '\0')), false},
      {"raw cut to 63 bytes", package, ossl::base64(raw.substr(0, 63)), false},
      {"raw with r and s swapped", package, ossl::base64(raw.substr(32) + raw.substr(0, 32)), false},
  };
  for (const auto& r : rows) EXPECT_EQ(Updater::verify(r.data, r.sig, pubFile), r.ok) << r.name << ": [" << r.sig << "]";
}

TEST_F(VerifyKeys, KeyFiles) {
  ossl::Key p384 = newKey("P-384"), k1 = newKey("secp256k1"), next = newKey("P-256"), third = newKey("P-256");
  const std::string pub = publicPem(key.get());
  struct Row {
    const char* name;
    std::optional<std::string> keyText;  // absent: no key file
    EVP_PKEY* signer;
    bool ok;
  } rows[] = {
      {"the right public key", pub, key.get(), true},
      {"the right key with CRLF line ends and blank lines", "\r\n" + std::string(pub).insert(26, "\r") + "\r\n\r\n",
       key.get(), true},
      {"no key file", std::nullopt, key.get(), false},
      {"empty key file", "", key.get(), false},
      {"a P-384 key, signed with it", publicPem(p384.get()), p384.get(), false},
      {"a secp256k1 key, signed with it", publicPem(k1.get()), k1.get(), false},
      {"the private key itself, PKCS#8", pkcs8Pem(key.get()), key.get(), false},
      {"the private key itself, SEC 1", sec1Pem(key.get()), key.get(), false},
      {"private and public key in one file", pkcs8Pem(key.get()) + pub, key.get(), false},
      {"text before the PEM block", "Lumavesta update key\n" + pub, key.get(), false},
      // Several keys: a package signed with any of them holds; one bad block refuses the file.
      {"the same key twice", pub + pub, key.get(), true},
      {"the next key after the current one, signed with the current", pub + publicPem(next.get()), key.get(), true},
      {"the next key after the current one, signed with the next", pub + "\n" + publicPem(next.get()), next.get(),
       true},
      {"two keys, signed with a third", pub + publicPem(next.get()), third.get(), false},
      {"a good key and a P-384 key", pub + publicPem(p384.get()), key.get(), false},
      {"text between two keys", pub + "sonraki anahtar\n" + publicPem(next.get()), key.get(), false},
      {"a public and then a private key", pub + pkcs8Pem(next.get()), key.get(), false},
      {"a block cut short", pub + "-----BEGIN PUBLIC KEY-----\nMFkw\n", key.get(), false},
      {"another P-256 key", publicPem(newKey("P-256").get()), key.get(), false},
      {"a bare base64 body", pub.substr(27, pub.size() - 27 - 25), key.get(), false},
      {"not UTF-8 after the block", pub + "\xff\n", key.get(), false},
  };
  for (const auto& r : rows) {
    const std::string file = dir.file("key.pem");
    std::remove(file.c_str());
    if (r.keyText) writeAll(file, *r.keyText);
    const std::string sig = ossl::base64(derSign(r.signer, package));
    EXPECT_EQ(Updater::verify(package, sig, file), r.ok) << r.name;
  }
  EXPECT_FALSE(Updater::verify(package, ossl::base64(raw), dir.path())) << "a folder as the key file";
}

// ---- lumavesta-tool keygen, sign and verify ----

TEST(ToolKeys, KeygenSignVerify) {
  lvtest::TempDir dir;
  const std::string tool = LV_TOOL, keys = dir.file("keys"), pkgFile = dir.file("paket.zip");
  auto ran = lvtest::run({tool, "keygen", keys});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_NE(ran.out.find("update.pub"), std::string::npos) << ran.out;
  const std::string priv = keys + "/update.key", pub = keys + "/update.pub";
  struct stat st {};
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(priv).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(readAll(pub).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

  const std::string before = readAll(priv);
  ran = lvtest::run({tool, "keygen", keys});
  EXPECT_EQ(ran.exit, 1) << "an existing key must not be replaced";
  EXPECT_NE(ran.err.find("exists"), std::string::npos) << ran.err;
  EXPECT_EQ(readAll(priv), before);

  std::string package(200000, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + i / 251);
  writeAll(pkgFile, package);
  auto raw = lvtest::run({tool, "sign", "--key", priv, pkgFile});
  auto der = lvtest::run({tool, "sign", "--key", priv, pkgFile, "--der"});
  ASSERT_EQ(raw.exit, 0) << raw.err;
  ASSERT_EQ(der.exit, 0) << der.err;
  ASSERT_FALSE(raw.out.empty());
  ASSERT_EQ(raw.out.back(), '\n');
  const std::string rawSig = raw.out.substr(0, raw.out.size() - 1), derSig = der.out.substr(0, der.out.size() - 1);
  EXPECT_EQ(rawSig.size(), 88u) << "64 bytes in base64: " << rawSig;
  EXPECT_TRUE(Updater::verify(package, rawSig, pub));
  EXPECT_TRUE(Updater::verify(package, derSig, pub));

  // The openssl command, an independent verifier, takes the DER form.
  writeAll(dir.file("sig.der"), unb64(derSig));
  auto ossl = lvtest::run({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", dir.file("sig.der"), pkgFile});
  EXPECT_EQ(ossl.exit, 0) << ossl.out << ossl.err;

  std::string changed = package;
  changed[4242] ^= 0x40;
  writeAll(dir.file("changed.zip"), changed);
  const std::string app = dir.file("Lumavesta.app"), out = dir.file("out");
  // A bundle that ships the key it is released with, and a launcher: release reads its package back
  // as a terminal would.
  std::filesystem::create_directories(app + "/Resources");
  std::filesystem::copy_file(pub, app + "/Resources/update.pub");
  writeAll(app + "/AppRun", "#!/bin/sh\n");
  std::filesystem::permissions(app + "/AppRun", std::filesystem::perms(0755));
  auto release = [&](std::string key, std::string version, std::string base, std::string bundle) {
    return std::vector<std::string>{"release", "--key", key, "--version", version, "--base-url", base, bundle, out};
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
  } rows[] = {
      {"raw signature", {"verify", "--key", pub, pkgFile, rawSig}, 0},
      {"DER signature", {"verify", "--key", pub, pkgFile, derSig}, 0},
      {"changed package", {"verify", "--key", pub, dir.file("changed.zip"), rawSig}, 1},
      {"private key as the key", {"verify", "--key", priv, pkgFile, rawSig}, 1},
      {"missing key file", {"verify", "--key", dir.file("none.pub"), pkgFile, rawSig}, 1},
      {"missing package", {"verify", "--key", pub, dir.file("none.zip"), rawSig}, 1},
      {"verify without --key", {"verify", pkgFile, rawSig}, 2},
      {"verify without a signature", {"verify", "--key", pub, pkgFile}, 2},
      {"sign with the public key", {"sign", "--key", pub, pkgFile}, 1},
      {"sign a missing package", {"sign", "--key", priv, dir.file("none.zip")}, 1},
      {"sign without --key", {"sign", pkgFile}, 2},
      {"sign with an unknown option", {"sign", "--key", priv, pkgFile, "--pem"}, 2},
      {"keygen without a folder", {"keygen"}, 2},
      {"release", release(priv, "2.0.0", "https://guncelleme.example", app), 0},
      {"release to a plain http address", release(priv, "2.0.0", "http://guncelleme.example", app), 2},
      {"release of a version the terminal cannot read", release(priv, "2.0-beta", "https://g.example", app), 2},
      {"release of a folder not named .app", release(priv, "2.0.0", "https://g.example", dir.path()), 1},
      {"release with the public key", release(pub, "2.0.0", "https://g.example", app), 1},
      {"release without --version", {"release", "--key", priv, "--base-url", "https://g.example", app, out}, 2},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto got = lvtest::run(argv);
    EXPECT_EQ(got.exit, r.exit) << r.name << "\nstdout: " << got.out << "stderr: " << got.err;
    if (r.exit == 0) {
      EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1) << r.name << ": one line, got " << got.out;
    } else {
      EXPECT_FALSE(got.err.empty()) << r.name << ": a failure says why on standard error";
      EXPECT_TRUE(got.out.empty()) << r.name << ": " << got.out;
    }
  }
}

}  // namespace
