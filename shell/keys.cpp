/*
 * Builds one static key table by walking each row from left to right, and turns a key's label into
 * its text. Callers share that table by reference, while shifted text is computed afresh on every
 * call.
 */
#include "shell/keys.h"

#include <glib.h>

#include <initializer_list>

#include "core/gptr.h"

namespace keys {
namespace {

constexpr char closeLabel[] = "Kapat";
constexpr char shiftLabel[] = "⇧";
constexpr char backLabel[] = "⌫";
constexpr char enterLabel[] = "⏎";

// Columns must stay contiguous within 24 half keys: ten digits fill 0 to 19, then back takes 20 to
// 23. Labels are literals, so the stored pointers stay valid.
std::vector<Key> layout() {
  std::vector<Key> keys;
  auto row = [&](int r, int column, std::initializer_list<const char*> labels) {
    for (const char* l : labels) {
      keys.push_back({l, Kind::text, nullptr, r, column, 2});
      column += 2;
    }
  };
  row(0, 0, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"});
  keys.push_back({backLabel, Kind::back, "back", 0, 20, 4});
  row(1, 0, {"q", "w", "e", "r", "t", "y", "u", "ı", "o", "p", "ğ", "ü"});
  row(2, 1, {"a", "s", "d", "f", "g", "h", "j", "k", "l", "ş", "i"});
  keys.push_back({shiftLabel, Kind::shift, "shift", 3, 0, 2});
  row(3, 2, {"z", "x", "c", "v", "b", "n", "m", "ö", "ç", ".", ":"});
  keys.push_back({closeLabel, Kind::close, "close", 4, 0, 4});
  row(4, 4, {"/"});
  keys.push_back({"", Kind::space, "space", 4, 6, 12});
  row(4, 18, {"-"});
  keys.push_back({enterLabel, Kind::enter, "enter", 4, 20, 4});
  return keys;
}

}  // namespace

const std::vector<Key>& turkishQ() {
  static const std::vector<Key> all = layout();
  return all;
}

std::string upper(std::string_view s) {
  if (s == "i") return "İ";
  if (s == "ı") return "I";
  GPtr<gchar> up(g_utf8_strup(s.data(), static_cast<gssize>(s.size())));
  return up ? up.get() : std::string(s);
}

std::string typed(const Key& k, bool shift) { return shift ? upper(k.label) : std::string(k.label); }

}  // namespace keys
