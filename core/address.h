#pragma once
// Server address rules of the connection core. Any thread; pure but for the server file.
// Nothing here throws.
#include <optional>
#include <string>
#include <string_view>

namespace T {

inline constexpr char defaultPort[] = "8095";
std::string norm(std::string_view input);
bool isLan(std::string_view address);
// The start page of an address; absent when no valid URL can be formed from it.
std::optional<std::string> target(std::string_view address);
// True when text is an absolute http(s) URL with a host that the HTTP client and the web
// engine would accept as it stands.
bool validUrl(std::string_view text);
// The answer to a connect with nothing usable in the address field.
const std::string& emptyAddressText();
// Main thread in the terminal. Absent when nothing usable is saved.
std::optional<std::string> readServer();
// Replaces the server file atomically and durably; errors are swallowed.
void saveServer(std::string_view address);

}  // namespace T
