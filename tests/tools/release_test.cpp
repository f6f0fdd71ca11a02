// lumavesta-tool release through the real binary: the platform key of this build, and how a
// release joins a manifest already in OUTDIR so that one manifest serves every architecture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "settings.h"
#include "tests/support/sandbox.h"
#include "tests/tools/publisher.h"
#include "updater/entry.h"
#include "updater/manifest.h"
#include "updater/verify.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using publisher::base;
using publisher::Publisher;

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
  // The entry is signed too, over the version, the package's size and its hash, with the same key.
  const std::string zip = *sandbox::readFile(p.package("1.2.0"));
  ASSERT_TRUE(read->package->entrySignature && read->package->size && read->package->sha256) << m.dump();
  EXPECT_EQ(*read->package->size, zip.size());
  EXPECT_EQ(*read->package->sha256, Updater::sha256(zip));
  EXPECT_TRUE(Updater::entryHolds(*read->package, "1.2.0", p.dir.file("keys/update.pub")));
  EXPECT_FALSE(Updater::entryHolds(*read->package, "1.2.1", p.dir.file("keys/update.pub")));
  auto other = *read->package;
  other.size = zip.size() + 1;
  EXPECT_FALSE(Updater::entryHolds(other, "1.2.0", p.dir.file("keys/update.pub")));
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
      // The release served until now is replaced whole: its other platforms' entries are of its version.
      {"an older version", json({{"version", "1.1.0"}, {"platforms", {{"linux-other", other}}}}).dump(), true, {key},
       ""},
      {"a newer version", json({{"version", "1.3.0"}, {"platforms", {{"linux-other", other}}}}).dump(), false, {},
       "serves 1.3.0, newer than 1.2.0"},
      {"a version that reads the same", R"({"version": "1.2", "platforms": {}})", false, {},
       "announces version 1.2, the same version as 1.2.0 spelt otherwise"},
      {"a version that is no version", R"({"version": "1.2.0-rc1", "platforms": {}})", false, {},
       "no dotted decimal version"},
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

// Release after release into the folder that is served: the new package goes in first, the
// manifest is replaced by one rename, the release served until then stays beside it and older
// ones go (--keep N keeps more); an older version replaces the served one only when --withdraw
// names it, and a rollout carries over to a new version only when given again.
TEST(ReleaseTool, NextReleaseIntoTheServedFolder) {
  struct Step {
    std::string version;
    std::vector<std::string> extra;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;  // all but the last must succeed
    int status;               // of the last
    std::string served;       // the manifest's version afterwards
    std::vector<std::string> releases;  // versions whose zip and .deb files are in OUTDIR afterwards
    std::vector<std::string> says;      // parts of the last step's output
    std::optional<int> share;           // the manifest's rollout share afterwards; absent: no rollout
  } rows[] = {
      {"the next release keeps the one before", {{"1.0.0", {}}, {"1.1.0", {}}}, 0, "1.1.0", {"1.0.0", "1.1.0"},
       {"release 1.1.0 replaces 1.0.0", "kept release 1.0.0 beside 1.1.0"}, std::nullopt},
      {"the third removes the first", {{"1.0.0", {}}, {"1.1.0", {}}, {"1.2.0", {}}}, 0, "1.2.0", {"1.1.0", "1.2.0"},
       {"removed release 1.0.0: Lumavesta-1.0.0-" + std::string(Updater::platformKey) + ".zip lumavesta-", "kept release 1.1.0 beside 1.2.0"},
       std::nullopt},
      {"numbers, not text, order them",
       {{"1.9.0", {}}, {"1.10.0", {}}, {"1.11.0", {"--keep", "2"}}, {"1.12.0", {"--keep", "2"}}}, 0, "1.12.0",
       {"1.10.0", "1.11.0", "1.12.0"}, {"removed release 1.9.0", "kept releases 1.11.0, 1.10.0"}, std::nullopt},
      {"--keep 2", {{"1.0.0", {}}, {"1.1.0", {}}, {"1.2.0", {}}, {"1.3.0", {"--keep", "2"}}}, 0, "1.3.0",
       {"1.1.0", "1.2.0", "1.3.0"}, {"kept releases 1.2.0, 1.1.0 beside 1.3.0"},
       std::nullopt},
      {"--keep 0", {{"1.0.0", {}}, {"1.1.0", {"--keep", "0"}}}, 2, "1.0.0", {"1.0.0"}, {"--keep must be"},
       std::nullopt},
      {"an older version is refused", {{"1.2.0", {}}, {"1.1.0", {}}}, 1, "1.2.0", {"1.2.0"},
       {"serves 1.2.0, newer than 1.1.0", "--withdraw 1.2.0"}, std::nullopt},
      {"an older version named", {{"1.1.0", {}}, {"1.2.0", {}}, {"1.1.1", {"--withdraw", "1.2.0"}}}, 0, "1.1.1",
       {"1.1.1", "1.2.0"},
       {"release 1.1.1 replaces 1.2.0", "removed release 1.1.0", "kept release 1.2.0 beside 1.1.1"},
       std::nullopt},
      {"--withdraw naming another", {{"1.2.0", {}}, {"1.1.0", {"--withdraw", "1.3.0"}}}, 1, "1.2.0", {"1.2.0"},
       {"--withdraw 1.2.0"}, std::nullopt},
      {"--withdraw on a next release", {{"1.0.0", {}}, {"1.1.0", {"--withdraw", "1.0.0"}}}, 1, "1.0.0", {"1.0.0"},
       {"a next release replaces it without --withdraw"}, std::nullopt},
      {"--withdraw into an empty folder", {{"1.0.0", {"--withdraw", "1.1.0"}}}, 1, "", {}, {"no version is served"},
       std::nullopt},
      {"a rollout does not carry over", {{"1.0.0", {"--rollout", "5"}}, {"1.1.0", {}}}, 0, "1.1.0",
       {"1.0.0", "1.1.0"}, {"the rollout of 1.0.0 does not carry over"}, std::nullopt},
      {"a rollout of its own", {{"1.0.0", {"--rollout", "5"}}, {"1.1.0", {"--rollout", "20"}}}, 0, "1.1.0",
       {"1.0.0", "1.1.0"}, {"share 20 %"}, 20},
      {"the same version again keeps its rollout", {{"1.0.0", {"--rollout", "5"}}, {"1.0.0", {}}}, 0, "1.0.0",
       {"1.0.0"}, {"release 1.0.0: wrote"}, 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Publisher p;
    // A build's runtime.control, so that each release writes its runtime and kiosk packages too.
    sandbox::writeFile(p.dir.file("Lumavesta.app/Resources/runtime.control"),
                       "Architecture: amd64\nDepends: unzip\nKiosk-Depends: cage\n");
    for (std::size_t i = 0; i + 1 < r.steps.size(); ++i) {
      auto out = p.release(r.steps[i].version, r.steps[i].extra);
      ASSERT_EQ(out.status, 0) << out.out;
    }
    struct stat was {};
    ::stat(p.manifestPath().c_str(), &was);
    auto out = p.tool([&] {
      std::vector<std::string> a = {"release", "--key", p.dir.file("keys/update.key"), "--version",
                                    r.steps.back().version, "--base-url", base};
      a.insert(a.end(), r.steps.back().extra.begin(), r.steps.back().extra.end());
      a.push_back(p.dir.file("Lumavesta.app"));
      a.push_back(p.dir.file("out"));
      return a;
    }());
    EXPECT_EQ(out.status, r.status) << out.out;
    for (const auto& s : r.says) EXPECT_NE(out.out.find(s), std::string::npos) << s << "\n" << out.out;
    EXPECT_EQ(out.out.find("removed") == std::string::npos,
              std::none_of(r.says.begin(), r.says.end(), [](auto& s) { return s.starts_with("removed"); }))
        << out.out;
    if (r.served.empty()) {
      EXPECT_FALSE(fs::exists(p.dir.file("out"))) << out.out;
      continue;
    }
    const json m = p.manifest();
    EXPECT_EQ(m["version"], r.served) << m.dump();
    // What the terminal reads: the served version's package, there in the folder.
    auto read = Updater::readManifest(m.dump());
    ASSERT_TRUE(read && read->package) << m.dump();
    EXPECT_TRUE(fs::exists(p.package(r.served)));
    EXPECT_EQ(m["platforms"].size(), 1u) << m.dump();
    EXPECT_EQ(m.contains("rollout"), r.share.has_value()) << m.dump();
    if (r.share) {
      EXPECT_EQ(m["rollout"]["share"], *r.share) << m.dump();
    }
    struct stat now {};
    ::stat(p.manifestPath().c_str(), &now);
    // A release is a new manifest put in place by one rename; a refusal leaves the old one.
    EXPECT_EQ(now.st_ino != was.st_ino, r.status == 0);
    std::vector<std::string> files, want;
    for (const auto& e : fs::recursive_directory_iterator(p.dir.file("out")))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), p.dir.file("out")).string());
    for (const auto& v : r.releases) {
      want.push_back("orbeno-terminal/Lumavesta-" + v + "-" + Updater::platformKey + ".zip");
      want.push_back("lumavesta-runtime_" + v + "_amd64.deb");
      want.push_back("lumavesta-kiosk_" + v + "_amd64.deb");
    }
    want.push_back("orbeno-terminal/latest.json");  // and no side file left behind
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
  }
}

// A bundle whose AppRun the terminal could not start is refused before anything is written.
TEST(ReleaseTool, RefusesABundleWithoutAppRun) {
  struct Row {
    const char* what;
    const char* appRun;  // "none", "file" (not executable), "link", "folder"
  } rows[] = {{"no AppRun", "none"}, {"not a program", "file"}, {"a link", "link"}, {"a folder", "folder"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Publisher p;
    const std::string appRun = p.dir.file("Lumavesta.app/AppRun");
    fs::remove(appRun);
    if (std::string(r.appRun) == "file") sandbox::writeFile(appRun, "#!/bin/sh\n");
    if (std::string(r.appRun) == "link") fs::create_symlink("bin/lumavesta", appRun);
    if (std::string(r.appRun) == "folder") fs::create_directory(appRun);
    auto out = p.tool({"release", "--key", p.dir.file("keys/update.key"), "--version", "1.2.0", "--base-url", base,
                       p.dir.file("Lumavesta.app"), p.dir.file("out")});
    EXPECT_EQ(out.status, 1) << out.out;
    EXPECT_NE(out.out.find("has no program AppRun"), std::string::npos) << out.out;
    EXPECT_FALSE(fs::exists(p.dir.file("out"))) << "no zip, no manifest";
  }
}

// The signing key must be one whose public key the bundle ships (one of several while keys are
// rotated), or no terminal of the release would install its updates: such a key is refused before
// anything is written. What is written is read back: the summary says so.
TEST(ReleaseTool, SignsOnlyWithAKeyOfTheBundle) {
  struct Row {
    const char* what;
    std::string updatePub;  // the bundle's Resources/update.pub, from keys/ (a), other/ (b); "": none
    bool ok;
    std::string says;
  } rows[] = {
      {"the bundle's key", "a", true, "signed and verified"},
      {"another publisher's key", "b", false, "is not the key of"},
      {"no key in the bundle", "", false, "has no Resources/update.pub"},
      {"a key file that holds no key", "junk", false, "holds no PEM public key"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Publisher p;
    ASSERT_EQ(sandbox::run({LV_TOOL, "keygen", p.dir.file("other")}).status, 0);
    const std::string pub = p.dir.file("Lumavesta.app/Resources/update.pub");
    const std::string a = *sandbox::readFile(p.dir.file("keys/update.pub"));
    const std::string b = *sandbox::readFile(p.dir.file("other/update.pub"));
    fs::remove(pub);
    if (r.updatePub == "a") sandbox::writeFile(pub, a);
    if (r.updatePub == "b") sandbox::writeFile(pub, b);
    if (r.updatePub == "a+b") sandbox::writeFile(pub, a + b);
    if (r.updatePub == "junk") sandbox::writeFile(pub, "not a key\n");
    auto out = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "release", "--key",
                             p.dir.file("keys/update.key"), "--version", "1.3.0", "--base-url", base,
                             p.dir.file("Lumavesta.app"), p.dir.file("out")});
    EXPECT_EQ(out.status, r.ok ? 0 : 1) << out.out;
    EXPECT_NE(out.out.find(r.says), std::string::npos) << out.out;
    EXPECT_EQ(fs::exists(p.package("1.3.0")), r.ok);
    EXPECT_EQ(fs::exists(p.manifestPath()), r.ok);
    if (r.ok) {
      EXPECT_NE(out.out.find("latest.json last"), std::string::npos) << out.out;
    }
  }
}

// The bundle's key file with the next key after the current one, as a publisher ships it before
// switching: the release goes out exactly when a terminal of this build would install its package
// (the read-back uses the terminal's own check), and never leaves a manifest otherwise.
TEST(ReleaseTool, NextKeyBesideTheCurrentOne) {
  Publisher p;
  ASSERT_EQ(sandbox::run({LV_TOOL, "keygen", p.dir.file("other")}).status, 0);
  const std::string pub = p.dir.file("Lumavesta.app/Resources/update.pub");
  sandbox::writeFile(pub, *sandbox::readFile(p.dir.file("keys/update.pub")) +
                              *sandbox::readFile(p.dir.file("other/update.pub")));
  sandbox::writeFile(p.dir.file("sample"), "örnek");
  auto sig = sandbox::run({LV_TOOL, "sign", "--key", p.dir.file("keys/update.key"), p.dir.file("sample")});
  ASSERT_EQ(sig.status, 0);
  const bool terminalAccepts = Updater::verify("örnek", sig.out.substr(0, sig.out.find('\n')), pub);
  auto out = sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "release", "--key",
                           p.dir.file("keys/update.key"), "--version", "1.3.0", "--base-url", base,
                           p.dir.file("Lumavesta.app"), p.dir.file("out")});
  EXPECT_EQ(out.status, terminalAccepts ? 0 : 1) << out.out;
  EXPECT_EQ(fs::exists(p.manifestPath()), terminalAccepts) << out.out;
  if (!terminalAccepts) {
    EXPECT_NE(out.out.find("read back, does not verify"), std::string::npos) << out.out;
  }
}

// Without --base-url the package is announced at this build's update server, the one its terminals ask.
TEST(ReleaseTool, BaseUrlDefaultsToTheBuildsUpdateServer) {
  Publisher p;
  auto out = sandbox::run({LV_TOOL, "release", "--key", p.dir.file("keys/update.key"), "--version", "1.2.0",
                           p.dir.file("Lumavesta.app"), p.dir.file("out")});
  ASSERT_EQ(out.status, 0) << out.out;
  auto read = Updater::readManifest(*sandbox::readFile(p.manifestPath()));
  ASSERT_TRUE(read && read->package);
  EXPECT_EQ(read->package->url, std::string(settings::updateBase) + "/orbeno-terminal/Lumavesta-1.2.0-" +
                                    Updater::platformKey + ".zip");
}

// A private key kept encrypted: its passphrase comes from a descriptor (a file here, a pipe from a
// password manager in practice), for sign and release alike; a wrong or missing one is refused
// with the reason, and a run without a terminal to ask on does not wait for one.
TEST(ReleaseTool, EncryptedKeyWithPassphraseFromADescriptor) {
  Publisher p;
  const std::string enc = p.dir.file("keys/update.key.enc");
  auto made = sandbox::run({"/usr/bin/openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", p.dir.file("keys/update.key"),
                            "-out", enc, "-passout", "pass:gizli söz"});
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_NE(sandbox::readFile(enc)->find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  sandbox::writeFile(p.dir.file("package"), "paket");
  struct Row {
    const char* what;
    std::optional<std::string> passphrase;  // on descriptor 3; absent: no --passphrase-fd
    bool ok;
    std::string says;
  } rows[] = {
      {"the passphrase, a line", "gizli söz\n", true, ""},
      {"the passphrase, no line feed", "gizli söz", true, ""},
      {"a wrong passphrase", "yanlış\n", false, "wrong passphrase"},
      {"an empty one", "\n", false, "the passphrase is empty"},
      {"no descriptor and no terminal", std::nullopt, false, "give it with --passphrase-fd N"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox::writeFile(p.dir.file("pass"), r.passphrase.value_or(""));
    for (const std::string command : {"sign", "release"}) {
      SCOPED_TRACE(command);
      fs::remove_all(p.dir.file("out"));
      std::vector<std::string> args = {"/usr/bin/setsid", "-w", "/bin/sh", "-c",
                                       "\"$0\" \"$@\" 3<\"$PASS\" 2>&1 </dev/null", LV_TOOL, command, "--key", enc};
      if (r.passphrase) {
        args.push_back("--passphrase-fd");
        args.push_back("3");
      }
      if (command == "sign") {
        args.push_back(p.dir.file("package"));
      } else {
        for (const std::string a : {"--version", "1.2.0", "--base-url", base}) args.push_back(a);
        args.push_back(p.dir.file("Lumavesta.app"));
        args.push_back(p.dir.file("out"));
      }
      auto out = sandbox::run(args, {{"PASS", p.dir.file("pass")}});
      EXPECT_EQ(out.status, r.ok ? 0 : 1) << out.out;
      if (!r.ok) {
        EXPECT_NE(out.out.find(enc + ": an encrypted key that could not be opened: "), std::string::npos) << out.out;
        EXPECT_NE(out.out.find(r.says), std::string::npos) << out.out;
        EXPECT_FALSE(fs::exists(p.dir.file("out")));
        continue;
      }
      if (command == "sign") {
        std::string sig = out.out.substr(0, out.out.find('\n'));
        EXPECT_EQ(sandbox::run({LV_TOOL, "verify", "--key", p.dir.file("keys/update.pub"), p.dir.file("package"), sig})
                      .status,
                  0)
            << out.out;
      } else {
        EXPECT_TRUE(fs::exists(p.package("1.2.0"))) << out.out;
      }
    }
  }
}

}  // namespace
