// lumavesta-tool about through the real binary: the version and resources of the bundle it runs
// from, and the data folder of the user. A copy of the tool in {B}/bin of a bundle folder made
// here stands for an installed program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A bundle folder {B} with a copy of the tool in {B}/bin.
struct Bundle {
  Bundle() {
    fs::create_directory(dir.file("bin"));
    fs::copy_file(LV_TOOL, tool());
  }
  std::string path() const { return dir.path(); }
  std::string tool() const { return dir.file("bin/lumavesta-tool"); }
  // Facts as the tool reports them, with XDG_DATA_HOME set to dataHome.
  json about(const std::string& dataHome) const {
    auto o = sandbox::run({tool(), "about", "--json"}, {{"XDG_DATA_HOME", dataHome}});
    EXPECT_EQ(o.status, 0);
    return json::parse(o.out, nullptr, false);
  }
  sandbox::TempDir dir;
};

TEST(AboutTool, VersionFromInfoJson) {
  struct Row {
    std::optional<std::string> info;  // content of {B}/Info.json; absent: no file
    std::string version;
  } rows[] = {
      {R"({"CFBundleShortVersionString": "2.3.4", "CFBundleIdentifier": "app.lumavesta.Terminal"})", "2.3.4"},
      {R"({"CFBundleShortVersionString": " 2.3 beta-ü "})", " 2.3 beta-ü "},  // taken unchanged
      {std::nullopt, "0.0.0"},
      {"", "0.0.0"},
      {"{}", "0.0.0"},
      {R"({"CFBundleVersion": "2.3.4"})", "0.0.0"},  // another key
      {R"({"CFBundleShortVersionString": 2.3})", "0.0.0"},  // not text
      {R"({"CFBundleShortVersionString": null})", "0.0.0"},
      {R"(["CFBundleShortVersionString", "2.3.4"])", "0.0.0"},
      {R"({"CFBundleShortVersionString": "2.3.4")", "0.0.0"},  // cut short
  };
  for (auto& r : rows) {
    Bundle b;
    if (r.info) sandbox::writeFile(b.dir.file("Info.json"), *r.info);
    EXPECT_EQ(b.about(b.dir.file("data")).value("version", "(missing)"), r.version)
        << "Info.json: [" << r.info.value_or("(none)") << "]";
  }
}

TEST(AboutTool, FoldersAndFiles) {
  Bundle b;
  const std::string data = b.dir.file("data");
  auto facts = b.about(data);
  EXPECT_EQ(facts, json({{"version", "0.0.0"},
                         {"bundle", b.path()},
                         {"res", ""},  // no Resources folder in this bundle
                         {"dir", data + "/Lumavesta"},
                         {"serverFile", data + "/Lumavesta/server.txt"},
                         {"logPath", data + "/Lumavesta/garson-log.txt"}}));
  EXPECT_TRUE(fs::is_directory(data + "/Lumavesta")) << "the first use of the data folder creates it";

  fs::create_directory(b.dir.file("Resources"));
  EXPECT_EQ(b.about(data).value("res", "(missing)"), b.path() + "/Resources");

  // A data folder that cannot be created stops nothing.
  sandbox::writeFile(b.dir.file("blocker"), "");
  EXPECT_EQ(b.about(b.dir.file("blocker/data")).value("dir", "(missing)"), b.dir.file("blocker/data/Lumavesta"));
}

// cmake --install makes the bundle: metadata, launcher, the tool and the resources folder; and
// the installed tool reads its version from there.
TEST(InstalledBundle, HasItsParts) {
  sandbox::TempDir to;
  const std::string b = to.file("Lumavesta.app");
  auto o = sandbox::run({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", b});
  ASSERT_EQ(o.status, 0) << o.out;

  auto info = json::parse(sandbox::readFile(b + "/Info.json").value_or(""), nullptr, false);
  EXPECT_EQ(info.value("CFBundleShortVersionString", "(missing)"), LV_VERSION);
  struct stat st {};
  ASSERT_EQ(::stat((b + "/AppRun").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) << "AppRun is an executable file";
  EXPECT_TRUE(fs::is_directory(b + "/Resources"));
  ASSERT_TRUE(fs::exists(b + "/bin/lumavesta-tool"));

  auto about = sandbox::run({b + "/bin/lumavesta-tool", "about", "--json"}, {{"XDG_DATA_HOME", to.file("data")}});
  ASSERT_EQ(about.status, 0);
  auto facts = json::parse(about.out, nullptr, false);
  EXPECT_EQ(facts.value("version", "(missing)"), LV_VERSION);
  EXPECT_EQ(facts.value("bundle", "(missing)"), b);
  EXPECT_EQ(facts.value("res", "(missing)"), b + "/Resources");
}

}  // namespace
