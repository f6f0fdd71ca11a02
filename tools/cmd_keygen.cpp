// lumavesta-tool keygen: a new publisher key pair for signing update packages.
#include <fcntl.h>
#include <glib.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/io.h"
#include "tools/files.h"
#include "tools/sign.h"
#include "tools/tool.h"

namespace cmd_keygen {
namespace {

using tool::fail;

// Makes a P-256 key pair in memory, encodes both halves as PEM text and only then writes them,
// private key first. An encoding failure therefore leaves no key file behind. A failure while
// writing removes what this run created, so the folder ends up with both files or neither.
template <typename Write>
std::string pem(Write write) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) fail("cannot encode the key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes out while the BIO still owns the buffer that data points into.
  return std::string(data, static_cast<size_t>(n));
}

// Created, never replaced: overwriting a publisher's key would strand every installed terminal.
void create(const std::string& path, const std::string& text, mode_t mode) {
  io::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) fail("cannot create " + path + ": " + std::strerror(errno));
  // The mode given to open is cut by the umask: under 077, 0644 would come out as 0600. fchmod
  // sets it exactly.
  if (fchmod(fd.get(), mode) != 0 || !io::writeAll(fd.get(), text) || fsync(fd.get()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    fail("cannot write " + path + ": " + std::strerror(err));
  }
}

int run(const tool::Args& args) {
  auto p = tool::parse(args, {});
  tool::expect(p, 1);
  const std::string dir = p.pos[0];
  const std::string priv = dir + "/update.key", pub = dir + "/update.pub";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) fail("cannot create " + dir + ": " + std::strerror(errno));
  // Refuses early, before a key is generated; O_EXCL in create still catches a file that appears
  // after this check.
  for (const auto& f : {priv, pub})
    if (::access(f.c_str(), F_OK) == 0) fail(f + " exists already; keys are never replaced");

  ossl::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("P-256 key generation failed");
  // PKCS#8 ("PRIVATE KEY") and SubjectPublicKeyInfo ("PUBLIC KEY").
  const std::string privPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  const std::string pubPem = pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()) == 1; });
  create(priv, privPem, 0600);
  // A private key left alone here would make the next run refuse the folder.
  try {
    create(pub, pubPem, 0644);
  } catch (...) {
    ::unlink(priv.c_str());
    throw;
  }
  std::printf("keygen: wrote %s (private, mode 0600: keep it secret) and %s (ship it as Resources/update.pub)\n",
              priv.c_str(), pub.c_str());
  return 0;
}

tool::Register reg({"keygen", "DIR",
                    "make a new P-256 key pair: DIR/update.key (private) and DIR/update.pub (for the bundle)", run});

}  // namespace
}  // namespace cmd_keygen
