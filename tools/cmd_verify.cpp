// lumavesta-tool verify: the terminal's own signature check, for a package before or after upload.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tools/files.h"
#include "tools/tool.h"
#include "updater/verify.h"

namespace cmd_verify {
namespace {

int run(const tool::Args& args) {
  auto p = tool::parse(args, {}, {"--key"});
  tool::expect(p, 2);
  auto keyFile = p.value("--key");
  if (!keyFile) throw tool::Usage("--key PUBLIC is required");
  const std::string& package = p.pos[0];
  const std::string& signature = p.pos[1];
  // The check itself says only yes or no; a key file that cannot be read is named here instead.
  if (::access(keyFile->c_str(), R_OK) != 0)
    throw std::runtime_error("cannot read " + *keyFile + ": " + std::strerror(errno));
  // The terminal reads no key file through a link; one the publisher names through a link is
  // meant, so the check gets the file it leads to.
  std::error_code ec;
  const std::string real = std::filesystem::canonical(*keyFile, ec).string();
  if (ec) throw std::runtime_error("cannot read " + *keyFile + ": " + ec.message());
  if (!Updater::verify(tool::Mapped(package).bytes(), signature, real)) {
    std::fprintf(stderr, "verify: NOT valid: the signature does not match %s under %s (or %s is no P-256 public key)\n",
                 package.c_str(), keyFile->c_str(), keyFile->c_str());
    return 1;
  }
  std::printf("verify: valid: the signature matches %s under %s\n", package.c_str(), keyFile->c_str());
  return 0;
}

tool::Register reg({"verify", "--key PUBLIC PACKAGE SIGNATURE",
                    "check a base64 SIGNATURE of PACKAGE as the terminal does; exit 0 valid, 1 not", run});

}  // namespace
}  // namespace cmd_verify
