// What the update signature check costs on a 64 MiB package, against the openssl command on the
// same files: `lumavesta-tool verify` versus `openssl dgst -sha256 -verify` as processes, and
// Updater::verify versus SHA-256 alone in process. Then the peak memory of a download from a
// loopback server plus the verification (Updater::download into a work folder and
// Updater::verifyDigest, as the update check runs them) against the package's size. Prints the
// figures.
//   verify_bench [rounds]
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/servers.h"
#include "updater/cause.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/ossl.h"
#include "updater/verify.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t packageSize = 64u << 20;

double ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs argv with its output discarded; its exit status.
int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int exit = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) exit = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  return exit;
}

// The child of the memory figure: one download and one verification, nothing else. It prints its
// own peak resident memory (VmHWM, KiB): the parent's rusage would also count the memory that
// the parent itself had when the child was spawned.
int fetchAndVerify(const std::string& url, const std::string& keyFile, const std::string& sig) {
  Updater::Work work;
  const auto got = Updater::download(url, work.package(), {}, Updater::packageMax);
  const bool ok = got.cause == Updater::Cause::none && Updater::verifyDigest(got.digest, sig, keyFile);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) std::printf("%ld\n", std::atol(line.c_str() + 6));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--fetch") return fetchAndVerify(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  lvtest::TempDir dir;
  std::string package(packageSize, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < package.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::copy_n(reinterpret_cast<const char*>(&x), 8, package.data() + i);
  }
  const std::string pkgFile = dir.file("paket.zip"), pubFile = dir.file("update.pub"), derFile = dir.file("sig.der");
  writeFile(pkgFile, package);

  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_file(pubFile.c_str(), "w"), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
  }
  std::string der(80, '\0');
  size_t derLen = der.size();
  {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen,
                   reinterpret_cast<const unsigned char*>(package.data()), package.size());
    der.resize(derLen);
  }
  writeFile(derFile, der);
  const std::string sig = ossl::base64(der);
  if (!Updater::verify(package, sig, pubFile)) {
    std::fprintf(stderr, "verify_bench: the made signature does not verify\n");
    return 1;
  }

  std::printf("update signature check, %zu MiB package, %d rounds each (median; interleaved)\n", packageSize >> 20,
              rounds);

  // As processes, start-up and reading the file included.
  struct Cmd {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> ms;
    int failed = 0;
  };
  std::vector<Cmd> cmds = {
      {"openssl dgst -sha256 -verify", {"openssl", "dgst", "-sha256", "-verify", pubFile, "-signature", derFile, pkgFile}, {}},
      {"lumavesta-tool verify", {LV_TOOL, "verify", "--key", pubFile, pkgFile, sig}, {}},
  };
  for (auto& c : cmds) spawn(c.argv);  // warm-up: page cache, binaries
  for (int i = 0; i < rounds; ++i)
    for (auto& c : cmds) {
      auto t0 = Clock::now();
      if (spawn(c.argv) != 0) ++c.failed;
      c.ms.push_back(ms(t0));
    }
  std::printf("\n  as a process (the file from the page cache)\n");
  for (auto& c : cmds)
    std::printf("  %-34s %8.1f ms   %5.2fx%s\n", c.name, median(c.ms), median(c.ms) / median(cmds[0].ms),
                c.failed ? "  (some rounds failed!)" : "");

  // In process, on the bytes in memory: the check against its floor, the digest alone.
  std::vector<double> hashMs, verifyMs;
  unsigned char digest[32];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    EVP_Digest(package.data(), package.size(), digest, nullptr, EVP_sha256(), nullptr);
    hashMs.push_back(ms(t0));
    t0 = Clock::now();
    if (!Updater::verify(package, sig, pubFile)) std::printf("  (a verification failed!)\n");
    verifyMs.push_back(ms(t0));
  }
  std::printf("\n  in process (bytes in memory)\n");
  std::printf("  %-34s %8.1f ms   %5.2fx\n", "SHA-256 alone (EVP_Digest)", median(hashMs), 1.0);
  std::printf("  %-34s %8.1f ms   %5.2fx\n", "Updater::verify", median(verifyMs), median(verifyMs) / median(hashMs));

  // Peak memory: a child process downloads the package from a loopback server and verifies it.
  lvtest::Server server;
  std::string tiny(1024, 'x');
  const std::string tinySig = [&] {
    std::string d(80, '\0');
    size_t n = d.size();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(d.data()), &n,
                   reinterpret_cast<const unsigned char*>(tiny.data()), tiny.size());
    d.resize(n);
    return ossl::base64(d);
  }();
  server.routes().Get("/paket.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/zip");
  });
  server.routes().Get("/kucuk.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tiny, "application/zip");
  });
  server.start();
  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  std::vector<long> big, small;
  for (int i = 0; i < 5; ++i) {
    auto b = lvtest::run({exe, "--fetch", "http://" + server.at() + "/paket.zip", pubFile, sig});
    auto s = lvtest::run({exe, "--fetch", "http://" + server.at() + "/kucuk.zip", pubFile, tinySig});
    if (b.exit != 0 || s.exit != 0) std::printf("  (a download or verification failed!)\n");
    big.push_back(std::atol(b.out.c_str()));
    small.push_back(std::atol(s.out.c_str()));
  }
  std::sort(big.begin(), big.end());
  std::sort(small.begin(), small.end());
  const double mib = 1024.0, pkgMiB = static_cast<double>(packageSize >> 20);
  const double peak = static_cast<double>(big[2]) / mib, base = static_cast<double>(small[2]) / mib;
  std::printf("\n  peak memory of a download (Updater::download from 127.0.0.1) plus Updater::verifyDigest, median of 5\n");
  std::printf("  %-34s %8.1f MiB\n", "package size", pkgMiB);
  std::printf("  %-34s %8.1f MiB\n", "peak RSS, 1 KiB package (baseline)", base);
  std::printf("  %-34s %8.1f MiB   %5.2fx the package\n", "peak RSS, 64 MiB package", peak, peak / pkgMiB);
  std::printf("  %-34s %8.1f MiB   %5.2fx the package\n", "  of which above the baseline", peak - base,
              (peak - base) / pkgMiB);
  return 0;
}
