#pragma once
// The server check as the setup page runs it, for the tool's commands that check an address.
// Main thread of the tool; blocks until the check has answered.
#include <glib.h>

#include <optional>
#include <string>

#include "core/check.h"
#include "core/gptr.h"

namespace tool {

// Runs the default main context until the check has called back, as the terminal's loop would:
// absent when the server passed, else the setup page's text for what is wrong.
inline std::optional<std::string> runCheck(const std::string& address, const std::string& caFile) {
  GPtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
  std::optional<std::string> outcome;
  T::check(
      address,
      [&](std::optional<std::string> text) {
        outcome = std::move(text);
        g_main_loop_quit(loop.get());
      },
      caFile);
  g_main_loop_run(loop.get());
  return outcome;
}

}  // namespace tool
