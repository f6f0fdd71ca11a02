// lumavesta-tool address through the real binary: one JSON object on one line, and exit
// status 2 for bad usage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
// Taken from the settings, so the expected addresses follow when the domain there changes.
const std::string cloud = std::string(".") + settings::cloudDomain;

TEST(AddressTool, JsonTable) {
  struct Row {
    std::vector<std::string> args;  // after "address --json"
    // The input comes back untouched, spaces included, while the address loses scheme, path and
    // outer spaces but keeps its capitals. A null target can go with a filled address: "ka sa" has
    // a space inside, and port 99999 is above 65535.
    json out;
  } rows[] = {
      {{"192.168.1.10"},
       {{"input", "192.168.1.10"},
        {"address", "192.168.1.10:8095"},
        {"lan", true},
        {"target", "http://192.168.1.10:8095/public/pos/login.php"}}},
      {{"  HTTPS://Firma/garson "},
       {{"input", "  HTTPS://Firma/garson "},
        {"address", "Firma" + cloud},
        {"lan", false},
        {"target", "https://Firma" + cloud + "/public/garson/index.php"}}},
      {{"şube"},
       {{"input", "şube"},
        {"address", "şube" + cloud},
        {"lan", false},
        {"target", "https://şube" + cloud + "/public/garson/index.php"}}},
      {{""}, {{"input", ""}, {"address", ""}, {"lan", false}, {"target", nullptr}}},
      {{"http://"}, {{"input", "http://"}, {"address", ""}, {"lan", false}, {"target", nullptr}}},
      {{"ka sa"}, {{"input", "ka sa"}, {"address", "ka sa" + cloud}, {"lan", false}, {"target", nullptr}}},
      {{"12:99999"}, {{"input", "12:99999"}, {"address", "12:99999"}, {"lan", true}, {"target", nullptr}}},
  };
  for (auto& r : rows) {
    // Passed as a list with no shell between, so an empty or spaced input arrives as one argument.
    std::vector<std::string> argv = {LV_TOOL, "address", "--json"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto o = sandbox::run(argv);
    const std::string what = "input: [" + r.args.back() + "]";
    ASSERT_EQ(o.status, 0) << what;
    // Needed before the next check: on empty output find() returns npos and size() - 1 wraps round
    // to the same value, so that check would pass.
    ASSERT_FALSE(o.out.empty()) << what;
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << what << ": not exactly one line: " << o.out;
    EXPECT_EQ(json::parse(o.out, nullptr, false), r.out) << what << ": " << o.out;
    // Comparing parsed objects ignores the order of keys, so the raw text is checked for input
    // coming first.
    EXPECT_EQ(o.out.rfind("{\"input\":", 0), 0u) << what << ": " << o.out;
  }
}

TEST(Tool, BadUsageExitsWith2) {
  const std::vector<std::string> rows[] = {
      {},
      {"nosuchcommand"},
      {"address"},
      {"address", "--json"},
      {"address", "a", "b"},
      {"address", "--xml", "a"},
      {"about", "extra"},
      {"about", "--xml"},
  };
  for (auto& args : rows) {
    std::vector<std::string> argv = {LV_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = sandbox::run(argv);
    std::string shown;
    for (auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(o.status, 2) << "args: " << shown;
    // Only standard output is captured, so a usage text printed there would show up here.
    EXPECT_EQ(o.out, "") << "args: " << shown << ": usage goes to stderr";
  }
}

}  // namespace
