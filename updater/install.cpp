#include "updater/updater.h"

namespace Updater {
// Placeholder until the installation lands.
std::string script(const std::string&, const std::string&, long) { return {}; }
bool install(const std::string&, std::string_view, const std::string&, const std::function<void()>&) { return false; }
}  // namespace Updater
