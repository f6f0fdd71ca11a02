// The version rule: a version text's numbers, how two versions compare, and their spellings.
#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

namespace Updater {
namespace {

// The digit test runs on the text after one optional sign, so "+-5" is refused here; otherwise
// dropping the "+" would let from_chars read -5.
std::optional<std::int64_t> piece(std::string_view p) {
  std::string_view digits = p;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes "-" but not "+", and reads the sign itself so that INT64_MIN fits.
  std::string_view text = p.front() == '+' ? digits : p;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for 64 bits, such as 9223372036854775808, sets ec and counts as unreadable.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Empty pieces are skipped, not reported as bad, so "2..1." gives {2, 1} and an empty text gives
// an empty list.
std::vector<std::int64_t> numbers(std::string_view version, std::int64_t bad) {
  std::vector<std::int64_t> list;
  while (true) {
    auto dot = version.find('.');
    std::string_view p = version.substr(0, dot);
    if (!p.empty()) list.push_back(piece(p).value_or(bad));
    // This must come before the removal: npos + 1 wraps to 0, and the loop would never end.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return list;
}

// An unreadable running piece counts as 0, while in the candidate it becomes -1 and the whole
// candidate is ignored, as is one that spells "-1" itself.
Verdict compare(std::string_view running, std::string_view candidate) {
  auto have = numbers(running, 0);
  auto offered = numbers(candidate, -1);
  if (std::find(offered.begin(), offered.end(), -1) != offered.end()) return Verdict::ignored;
  // Numbers decide, not characters: 1.10 is newer than 1.9. A longer list beats its own prefix, so
  // 1.4.0 is newer than 1.4.
  return std::lexicographical_compare(have.begin(), have.end(), offered.begin(), offered.end()) ? Verdict::newer
                                                                                                : Verdict::notNewer;
}

bool canonical(std::string_view version) {
  if (version.empty()) return false;
  while (true) {
    const auto dot = version.find('.');
    const std::string_view p = version.substr(0, dot);
    // The empty test also catches a final dot: "1." leaves an empty last piece.
    if (p.empty() || p.size() > 18 || (p.size() > 1 && p.front() == '0') ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    version.remove_prefix(dot + 1);
  }
}

// Looser than canonical: "01.2" passes here. The empty test must stay first, since front() and
// back() need a character.
bool dotted(std::string_view v) {
  return !v.empty() && v.front() != '.' && v.back() != '.' && v.find("..") == std::string_view::npos &&
         v.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace Updater
