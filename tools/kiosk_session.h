#pragma once
// The kiosk session's language and keyboard as install --kiosk takes them: the rules a locale
// name and an XKB keyboard ("tr", "tr(f)") must follow to go into the session's unit. Pure; any
// thread.
#include <string>
#include <utility>

namespace tool::session {

// "tr" or "tr(f)": the layout and the variant ("" when none).
std::pair<std::string, std::string> xkb(const std::string& keyboard);

// Refuses (std::runtime_error, naming the option) a keyboard that is not a layout with an
// optional "(variant)", and either value when systemd's Environment= or the session's shell
// would not take it as one plain word.
void check(const std::string& locale, const std::string& keyboard);

}  // namespace tool::session
