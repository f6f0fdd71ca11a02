#include "tests/support/servers.h"

#include "core/gptr.h"
#include "tools/run.h"
#include "updater/ossl.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lvtest {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test support: " + what); }

ossl::Key newKey() {
  ossl::Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) fail("P-256 key generation");
  return k;
}

// A certificate for key, issued by issuer (itself when null) and signed with issuerKey.
ossl::Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  ossl::Cert x(X509_new());
  if (!x) fail("X509_new");
  X509_NAME* name = X509_get_subject_name(x.get());
  // The chain stops at the first call that fails. name points into the certificate, so adding the
  // CN changes the certificate itself, and it must come before the issuer name is set, because a
  // self-issued certificate copies its own subject there. Validity runs from an hour ago to 30
  // days ahead.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600) != nullptr &&
            X509_set_pubkey(x.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  if (!ok) fail("certificate fields");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifiers below are worked out from the certificates in this context, so the public
  // key must already be set.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts = {{NID_subject_key_identifier, "hash"}};
  if (ca) {
    exts.push_back({NID_basic_constraints, "critical,CA:TRUE"});
    exts.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
  } else {
    exts.push_back({NID_basic_constraints, "critical,CA:FALSE"});
    exts.push_back({NID_key_usage, "critical,digitalSignature"});
    exts.push_back({NID_ext_key_usage, "serverAuth"});
    exts.push_back({NID_subject_alt_name, "DNS:localhost,DNS:firma.localhost,IP:127.0.0.1"});
  }
  if (issuer) exts.push_back({NID_authority_key_identifier, "keyid:always"});
  for (auto& [nid, value] : exts) {
    ossl::CertExt e(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so e still frees its own extension.
    if (!e || X509_add_ext(x.get(), e.get(), -1) != 1) fail(std::string("extension ") + value);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) <= 0) fail("signing");
  return x;
}

// Writes the certificate when cert is given and otherwise the private key, unencrypted; callers
// pass null for the other one.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  ossl::Bio out(BIO_new_file(path.c_str(), "w"));
  if (!out) fail("cannot write " + path);
  bool ok = cert ? PEM_write_bio_X509(out.get(), cert) == 1
                 : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) fail("PEM " + path);
}

// A TCP socket bound to 127.0.0.1 on a port the kernel picks.
int boundSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is 0 going into bind, which asks for any free port; getsockname then puts the chosen
  // one into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    fail("bind");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

TempDir::TempDir() {
  GError* raw = nullptr;
  GPtr<gchar> p(g_dir_make_tmp("lv-test-XXXXXX", &raw));
  // Wrapped only after the call, since raw is still null before it; from here the error is freed
  // on every path.
  GPtr<GError> err(raw);
  if (!p) fail(std::string("temp folder: ") + (err ? err->message : "?"));
  path_ = p.get();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Pki::Pki() {
  ossl::Key caKey = newKey();
  ossl::Cert ca = newCert(caKey.get(), "Lumavesta Test CA", nullptr, caKey.get(), true, 1);
  ossl::Key key = newKey();
  ossl::Cert cert = newCert(key.get(), "localhost", ca.get(), caKey.get(), false, 2);
  ossl::Key otherKey = newKey();
  // Same name and addresses as the server's certificate but signed by its own key, so a client
  // that trusts only the test CA turns it down for its issuer and not for its host name.
  ossl::Cert other = newCert(otherKey.get(), "localhost", nullptr, otherKey.get(), false, 3);

  caFile = dir.file("ca.pem");
  certFile = dir.file("server.pem");
  keyFile = dir.file("server.key");
  strangerCert = dir.file("stranger.pem");
  strangerKey = dir.file("stranger.key");
  writePem(caFile, ca.get(), nullptr);
  writePem(certFile, cert.get(), nullptr);
  writePem(keyFile, nullptr, key.get());
  writePem(strangerCert, other.get(), nullptr);
  writePem(strangerKey, nullptr, otherKey.get());
}

Server::Server() : svr_(std::make_unique<httplib::Server>()) {
  // Without it a reply written in two parts waits for the client's delayed ACK (40 ms).
  svr_->set_tcp_nodelay(true);
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) fail("HTTP server bind");
}

Server::Server(const std::string& certFile, const std::string& keyFile)
    : svr_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  // The constructor does not throw on a bad certificate or key, so it has to be asked.
  if (!svr_->is_valid()) fail("HTTPS server certificate or key");
  svr_->set_tcp_nodelay(true);
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) fail("HTTPS server bind");
}

void Server::start() {
  // A second call must do nothing: assigning over a running thread would end the program.
  if (thread_.joinable()) return;
  thread_ = std::thread([s = svr_.get()] { s->listen_after_bind(); });
}

Server::~Server() {
  start();  // the listening socket is only closed by stopping a running server
  // stop() does nothing until the loop has begun; it begins at once, so this wait is short.
  for (int i = 0; i < 5000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  svr_->stop();
  // The thread uses svr_ through a plain pointer, so it must be finished before the members are
  // destroyed.
  thread_.join();
}

Silent::Silent() {
  fd_ = boundSocket(port_);
  // Nothing ever accepts, yet the kernel completes connections into the queue, so a client
  // connects and then waits for a reply that does not come.
  if (::listen(fd_, 64) != 0) {
    ::close(fd_);
    fail("listen");
  }
}

Silent::~Silent() { ::close(fd_); }

// Bound but never listening: connections are refused, and holding the socket keeps another program
// from taking the port.
Refused::Refused() { fd_ = boundSocket(port_); }

Refused::~Refused() { ::close(fd_); }

Ran run(const std::vector<std::string>& argv) {
  tool::Ran t = tool::spawn(argv);
  return Ran{t.exit, std::move(t.out), std::move(t.err)};
}

std::string toolPath() { return LV_TOOL; }

}  // namespace lvtest
