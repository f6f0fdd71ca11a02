#pragma once
// A publisher's folder for the tool's release tests: a key pair, a small bundle that ships its
// public key, and an OUTDIR the releases go to. Test thread only.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "updater/manifest.h"

namespace publisher {

inline constexpr char base[] = "https://guncelleme.example";

struct Publisher {
  Publisher() {
    namespace fs = std::filesystem;
    EXPECT_EQ(sandbox::run({LV_TOOL, "keygen", dir.file("keys")}).status, 0);
    fs::create_directories(dir.file("Lumavesta.app/bin"));
    fs::create_directories(dir.file("Lumavesta.app/Resources"));
    sandbox::writeFile(dir.file("Lumavesta.app/bin/lumavesta"), "#!/bin/sh\n");
    sandbox::writeFile(dir.file("Lumavesta.app/AppRun"), "#!/bin/sh\n");
    ::chmod(dir.file("Lumavesta.app/AppRun").c_str(), 0755);
    fs::copy_file(dir.file("keys/update.pub"), dir.file("Lumavesta.app/Resources/update.pub"));
  }
  std::string manifestPath() const { return dir.file("out/orbeno-terminal/latest.json"); }
  nlohmann::json manifest() const {
    return nlohmann::json::parse(sandbox::readFile(manifestPath()).value_or("null"));
  }
  std::string package(const std::string& v) const {
    return dir.file("out/orbeno-terminal/Lumavesta-" + v + "-" + Updater::platformKey + ".zip");
  }
  // release of the bundle as version v, with extra options before the two folders.
  sandbox::Outcome release(const std::string& v, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {LV_TOOL, "release", "--key", dir.file("keys/update.key"), "--version", v,
                                     "--base-url", base};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir.file("Lumavesta.app"));
    argv.push_back(dir.file("out"));
    return sandbox::run(argv);
  }
  // The tool with its error output on its standard output.
  sandbox::Outcome tool(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::run(argv);
  }
  sandbox::TempDir dir;
};

}  // namespace publisher
