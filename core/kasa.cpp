#include "core/t.h"

namespace T {
// Placeholder until discovery lands.
std::vector<Kasa> findKasa() { return {}; }
std::optional<Kasa> readReply(std::string_view, const std::string&) { return std::nullopt; }
}  // namespace T
