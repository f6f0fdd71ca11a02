/*
 * Checks, as two tables, when the session's runtime folder can be kept and where a private one
 * should go instead. The environment and the presence of the bus are passed in as arguments, so
 * the rows need no changes to the process's own variables. An empty choice means the session's
 * folder stays; otherwise the choice carries a reason and the variables to set so that the
 * compositor and bus are still found.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/host/runtime.h"

namespace host {
namespace {

TEST(Runtime, PrivateFolderOnlyWhereTheSessionsWillNotDo) {
  const std::string shortDir = "/run/user/1000";
  const std::string longDir = "/home/a-shop-user-with-a-long-name/work/" + std::string(40, 'x') + "/run";
  // Guards the table: longDir is 84 bytes, and a larger limit would turn its rows into cases of an
  // acceptable folder.
  ASSERT_GT(longDir.size(), runtimeMax);
  // Exactly at the limit, which is still accepted; one byte more makes the 76 of the expected
  // text.
  const std::string edge(runtimeMax, 'r');
  struct Row {
    RuntimeEnv env;
    // With a long folder and no bus address in the environment, this alone decides whether one is
    // added.
    bool busThere;
    RuntimeChoice expected;
  } rows[] = {
      {{{"XDG_RUNTIME_DIR", shortDir}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, {}},
      {{{"XDG_RUNTIME_DIR", edge}}, false, {}},
      {{}, false, {"XDG_RUNTIME_DIR tanımsız", {}}},
      // GLib reads an empty value as unset, and so falls back to the cache folder.
      {{{"XDG_RUNTIME_DIR", ""}}, false, {"XDG_RUNTIME_DIR tanımsız", {}}},
      {{{"XDG_RUNTIME_DIR", edge + "r"}}, false, {"XDG_RUNTIME_DIR çok uzun (76 bayt)", {}}},
      // What the long folder held is still found: the compositor by full path, the session bus
      // by address, unless the session named one itself.
      {{{"XDG_RUNTIME_DIR", longDir}, {"WAYLAND_DISPLAY", "wayland-1"}},
       true,
       {"XDG_RUNTIME_DIR çok uzun (" + std::to_string(longDir.size()) + " bayt)",
        {{"WAYLAND_DISPLAY", longDir + "/wayland-1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + longDir + "/bus"}}}},
      {{{"XDG_RUNTIME_DIR", longDir}, {"WAYLAND_DISPLAY", "/run/w/wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}},
       true,
       {"XDG_RUNTIME_DIR çok uzun (" + std::to_string(longDir.size()) + " bayt)", {}}},
      {{{"XDG_RUNTIME_DIR", longDir}}, false, {"XDG_RUNTIME_DIR çok uzun (" + std::to_string(longDir.size()) + " bayt)", {}}},
  };
  for (const auto& r : rows) {
    std::string input;
    for (const auto& [k, v] : r.env) input += k + "=" + v + " ";
    EXPECT_EQ(chooseRuntime(r.env, r.busThere), r.expected) << input;
  }
}

TEST(Runtime, ParentIsShortEnoughForTheEnginesSockets) {
  // At 78 bytes this is too long to use, so the expected parent is /tmp, the same as for an empty
  // value.
  const std::string longTmp = "/home/u/" + std::string(70, 't');
  struct Row {
    std::optional<std::string> userRun;
    std::string tmp;
    std::string expected;
  } rows[] = {
      {"/run/user/1000", "/tmp", "/run/user/1000"},
      {std::nullopt, "/tmp", "/tmp"},
      {std::nullopt, "/var/tmp", "/var/tmp"},
      {std::nullopt, longTmp, "/tmp"},
      {std::nullopt, "", "/tmp"},
  };
  for (const auto& r : rows) EXPECT_EQ(runtimeParent(r.userRun, r.tmp), r.expected) << r.tmp;
}

}  // namespace
}  // namespace host
