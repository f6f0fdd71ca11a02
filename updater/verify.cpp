#include "updater/updater.h"

namespace Updater {
// Placeholder until the signature check lands.
bool verify(std::string_view, std::string_view) { return false; }
bool verify(std::string_view, std::string_view, const std::string&) { return false; }
}  // namespace Updater
