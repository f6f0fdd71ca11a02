#pragma once
// The on-screen keyboard's Turkish Q layout and what its keys type, apart from any widget: a
// grid of half keys, so that the middle letter row sits half a key in, as on a Turkish Q
// keyboard, and the Turkish case rules for the shift key (i and ı have capitals of their own).
//
// Threads: any thread; pure.
#include <string>
#include <string_view>
#include <vector>

namespace keys {

enum class Kind { text, shift, back, space, close, enter };

struct Key {
  const char* label;
  Kind kind;
  const char* name;  // for the keys that do not type their label
  int row, column, width;
};

// The keys, row by row from the digits down to the space bar; built once.
const std::vector<Key>& turkishQ();

// The Turkish capital of a lower-case letter; other text (digits, punctuation, a capital) as
// it is.
std::string upper(std::string_view s);

// What a text key shows and types: its label, or its capital while shift is down.
std::string typed(const Key& k, bool shift);

}  // namespace keys
