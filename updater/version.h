#pragma once
// The version rule (pure): how two version texts compare, and the spellings a version may have.
#include <cstdint>
#include <string_view>
#include <vector>

namespace Updater {

// A version's numbers, as the rule reads them: two texts with the same numbers are one version.
using Numbers = std::vector<std::int64_t>;
enum class Verdict { newer, notNewer, ignored };
// Pieces of a version text; an unreadable piece becomes bad.
std::vector<std::int64_t> numbers(std::string_view version, std::int64_t bad);
Verdict compare(std::string_view running, std::string_view candidate);
// Whether a manifest's version is written the one way the version rule gives for its numbers:
// decimal pieces without sign or leading zero ("0" itself is one) of at most 18 digits (so
// within range), one dot between them. A manifest with any other spelling is no manifest: "2.1.0.", "2.1.00" and
// "02.1.0" name 2.1.0 to the rule, and would each be offered, installed and refused anew.
bool canonical(std::string_view version);
// Dotted decimal (1.4.2): digits and single dots, neither first nor last. Every such text is one
// the version rule reads fully; the publisher's side accepts no other, and reads no other out of
// an access log.
bool dotted(std::string_view v);

}  // namespace Updater
