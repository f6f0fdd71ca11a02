// lumavesta-tool release through the real binary: the platform key of this build, and how a
// release joins a manifest already in OUTDIR so that one manifest serves every architecture.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/core/sandbox.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char base[] = "https://guncelleme.example";

// A publisher's folder: a key pair, a small bundle and an OUTDIR.
struct Publisher {
  Publisher() {
    EXPECT_EQ(sandbox::run({LV_TOOL, "keygen", dir.file("keys")}).status, 0);
    fs::create_directories(dir.file("Lumavesta.app/bin"));
    sandbox::writeFile(dir.file("Lumavesta.app/bin/lumavesta"), "#!/bin/sh\n");
  }
  std::string manifestPath() const { return dir.file("out/orbeno-terminal/latest.json"); }
  std::string package(const std::string& v) const {
    return dir.file("out/orbeno-terminal/Lumavesta-" + v + "-" + Updater::platformKey + ".zip");
  }
  sandbox::Outcome release(const std::string& v) const {
    return sandbox::run({LV_TOOL, "release", "--key", dir.file("keys/update.key"), "--version", v, "--base-url", base,
                         dir.file("Lumavesta.app"), dir.file("out")});
  }
  sandbox::TempDir dir;
};

TEST(ReleaseTool, PlatformKeyIsTheBuildsArchitecture) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // Built and run on the same machine here, so the kernel names the same architecture.
  EXPECT_EQ(std::string(Updater::platformKey), std::string("linux-") + u.machine);

  Publisher p;
  ASSERT_EQ(p.release("1.2.0").status, 0);
  EXPECT_TRUE(fs::exists(p.package("1.2.0")));
  auto m = json::parse(*sandbox::readFile(p.manifestPath()));
  ASSERT_TRUE(m["platforms"].contains(Updater::platformKey)) << m.dump();
  // The manifest the tool wrote is one the terminal reads, with a package for this machine.
  auto read = Updater::readManifest(m.dump());
  ASSERT_TRUE(read && read->package) << m.dump();
  EXPECT_EQ(read->package->url, std::string(base) + "/orbeno-terminal/Lumavesta-1.2.0-" + Updater::platformKey + ".zip");
  EXPECT_EQ(sandbox::run({LV_TOOL, "verify", "--key", p.dir.file("keys/update.pub"), p.package("1.2.0"),
                          read->package->signature})
                .status,
            0);
}

TEST(ReleaseTool, JoinsTheManifestInOutdir) {
  const std::string key = Updater::platformKey;
  const json other = {{"url", "https://guncelleme.example/orbeno-terminal/Lumavesta-1.2.0-linux-other.zip"},
                      {"signature", "b3RoZXI="}};
  struct Row {
    const char* what;
    std::optional<std::string> before;  // latest.json in OUTDIR before the release; absent: none
    bool ok;
    std::vector<std::string> platforms;  // keys of "platforms" afterwards, in order
    std::string says;                    // on refusal: part of the message
  } rows[] = {
      {"no manifest yet", std::nullopt, true, {key}, ""},
      {"another architecture's entry stays",
       json({{"version", "1.2.0"}, {"notes", "kept"}, {"platforms", {{"linux-other", other}}}}).dump(), true,
       {"linux-other", key}, ""},
      {"this architecture's entry is replaced",
       json({{"version", "1.2.0"}, {"platforms", {{key, {{"url", "https://old"}, {"signature", "old"}}}}}}).dump(), true,
       {key}, ""},
      {"no platforms yet", R"({"version": "1.2.0"})", true, {key}, ""},
      {"another version", json({{"version", "1.1.0"}, {"platforms", {{"linux-other", other}}}}).dump(), false, {},
       "announces version 1.1.0, not 1.2.0"},
      {"a version that reads the same", R"({"version": "1.2", "platforms": {}})", false, {}, "announces version 1.2,"},
      {"not JSON", "{\"version\": \"1.2.0\"", false, {}, "is not an update manifest"},
      {"not an object", R"(["1.2.0"])", false, {}, "is not an update manifest"},
      {"version not text", R"({"version": 1.2})", false, {}, "is not an update manifest"},
      {"platforms not an object", R"({"version": "1.2.0", "platforms": []})", false, {}, "is not an update manifest"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Publisher p;
    if (r.before) {
      fs::create_directories(p.dir.file("out/orbeno-terminal"));
      sandbox::writeFile(p.manifestPath(), *r.before);
    }
    // The refusal comes on standard error; the tool's stdout has the one success line.
    auto out = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "release", "--key",
                             p.dir.file("keys/update.key"), "--version", "1.2.0", "--base-url", base,
                             p.dir.file("Lumavesta.app"), p.dir.file("out")});
    if (!r.ok) {
      EXPECT_EQ(out.status, 1) << out.out;
      EXPECT_NE(out.out.find(r.says), std::string::npos) << out.out;
      EXPECT_EQ(sandbox::readFile(p.manifestPath()), r.before) << "a refused release leaves the manifest alone";
      EXPECT_FALSE(fs::exists(p.package("1.2.0"))) << "and builds nothing";
      continue;
    }
    ASSERT_EQ(out.status, 0) << out.out;
    auto m = json::parse(*sandbox::readFile(p.manifestPath()));
    EXPECT_EQ(m["version"], "1.2.0");
    std::vector<std::string> keys;
    for (auto& [k, v] : m["platforms"].items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    auto want = r.platforms;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << m.dump();
    if (m["platforms"].contains("linux-other")) {
      EXPECT_EQ(m["platforms"]["linux-other"], other);
    }
    if (r.before && json::parse(*r.before).contains("notes")) {
      EXPECT_EQ(m["notes"], "kept");
    }
    EXPECT_EQ(m["platforms"][key]["url"], std::string(base) + "/orbeno-terminal/Lumavesta-1.2.0-" + key + ".zip");
    EXPECT_NE(m["platforms"][key]["signature"], "old");
  }
}

}  // namespace
