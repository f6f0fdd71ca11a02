#pragma once
// The server check: whether an address answers as a register or the cloud server does.
// Nothing here throws.
#include <functional>
#include <optional>
#include <string>

namespace T {

// Absent on success, else the Turkish text for the user.
using CheckDone = std::function<void(std::optional<std::string>)>;
// Main thread. One GET off the main thread; done runs exactly once, later, on the main
// context. caFile is for tests only: empty means the system's CA store.
void check(const std::string& address, CheckDone done, const std::string& caFile = {});

}  // namespace T
