#include "core/t.h"

namespace T {
// Placeholder until the server check lands.
void check(const std::string&, CheckDone done, const std::string&) {
  post([done = std::move(done)] { done(std::string("not built")); });
}
}  // namespace T
