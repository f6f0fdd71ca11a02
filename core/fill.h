#pragma once
// A template filled in one pass: each placeholder is replaced by its value where it stands, and
// what was inserted is never scanned again, so a value that holds a placeholder's name goes in as
// it is. Pure; any thread.
#include <initializer_list>
#include <string>
#include <string_view>

namespace text {

struct Slot {
  std::string_view name;  // the placeholder as the template writes it; not empty
  std::string_view value;
};

inline std::string fill(std::string_view text, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t best = std::string_view::npos;
    const Slot* which = nullptr;
    for (const Slot& s : slots) {
      const size_t at = text.find(s.name, pos);
      if (at < best) {
        best = at;
        which = &s;
      }
    }
    if (!which) break;
    out.append(text.substr(pos, best - pos));
    out.append(which->value);
    pos = best + which->name.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace text
