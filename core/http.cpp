#include "core/http.h"

namespace http {
// Placeholder until the libcurl client lands.
Response fetch(const Request&) { return {}; }
}  // namespace http
