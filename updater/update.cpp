#include "updater/updater.h"

namespace Updater {
// Placeholder until the update loop lands.
void start(Options) {}
void check(const Options&) {}
std::optional<std::string> get(const std::string&, const std::string&) { return std::nullopt; }
std::vector<std::int64_t> numbers(std::string_view, std::int64_t) { return {}; }
Verdict compare(std::string_view, std::string_view) { return Verdict::notNewer; }
}  // namespace Updater
