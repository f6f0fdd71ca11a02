// lumavesta-tool sign: the signature text of an update package, ready for the manifest.
#include <cstdio>

#include "tools/files.h"
#include "tools/sign.h"
#include "tools/tool.h"

namespace cmd_sign {
namespace {

// Signs one package file with a private key and prints the signature as a line of text on standard
// output, raw unless --der is given.
int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--der"}, {"--key", "--passphrase-fd"});
  tool::expect(p, 1);
  auto keyFile = p.value("--key");
  if (!keyFile) throw tool::Usage("--key PRIVATE is required");
  ossl::Key key = tool::readPrivateKey(*keyFile, tool::passphraseOption(p.value("--passphrase-fd")));
  // The mapped package is a temporary that lives to the end of this statement, so its bytes stay
  // valid while sign reads them.
  std::puts(tool::sign(key.get(), tool::Mapped(p.pos[0]).bytes(), p.has("--der")).c_str());
  return 0;
}

tool::Register reg({"sign", "--key PRIVATE [--passphrase-fd N] PACKAGE [--der]",
                    "print the base64 signature of PACKAGE for the manifest (raw r||s; DER with --der); an "
                    "encrypted key's passphrase is the first line read from descriptor N, or asked on the terminal",
                    run});

}  // namespace
}  // namespace cmd_sign
