// The on-screen keyboard's layout and Turkish case rules, without a widget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/keys.h"

namespace {

using keys::Key;
using keys::Kind;

constexpr int gridColumns = 24;  // half keys in a row

// Every key that types, with what it types alone and under shift: the dotted and the dotless i
// keep their own capitals, as they do in Turkish only.
TEST(Keys, EveryTextKeyAloneAndUnderShift) {
  const std::map<std::string, std::string> capitals = {
      {"i", "İ"}, {"ı", "I"}, {"ş", "Ş"}, {"ğ", "Ğ"}, {"ü", "Ü"}, {"ö", "Ö"}, {"ç", "Ç"},
      {"q", "Q"}, {"w", "W"}, {"e", "E"}, {"r", "R"}, {"t", "T"}, {"y", "Y"}, {"u", "U"},
      {"o", "O"}, {"p", "P"}, {"a", "A"}, {"s", "S"}, {"d", "D"}, {"f", "F"}, {"g", "G"},
      {"h", "H"}, {"j", "J"}, {"k", "K"}, {"l", "L"}, {"z", "Z"}, {"x", "X"}, {"c", "C"},
      {"v", "V"}, {"b", "B"}, {"n", "N"}, {"m", "M"},
      {"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}, {"6", "6"}, {"7", "7"},
      {"8", "8"}, {"9", "9"}, {"0", "0"}, {".", "."}, {":", ":"}, {"/", "/"}, {"-", "-"},
  };
  std::set<std::string> seen;
  for (const Key& k : keys::turkishQ()) {
    if (k.kind != Kind::text) continue;
    seen.insert(k.label);
    const auto row = capitals.find(k.label);
    ASSERT_NE(row, capitals.end()) << "no capital written down for the key " << k.label;
    EXPECT_EQ(keys::typed(k, false), k.label);
    EXPECT_EQ(keys::typed(k, true), row->second) << k.label;
  }
  for (const auto& [lower, capital] : capitals) {
    EXPECT_TRUE(seen.count(lower)) << "no key types " << lower;
    EXPECT_EQ(keys::upper(lower), capital) << lower;
  }
}

TEST(Keys, UpperLeavesCapitalsAndOtherTextAlone) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"İ", "İ"}, {"I", "I"}, {"Ş", "Ş"}, {"A", "A"}, {"", ""}, {" ", " "}, {"⌫", "⌫"}, {"Kapat", "KAPAT"},
  };
  for (const auto& r : rows) EXPECT_EQ(keys::upper(r.in), r.out) << r.in;
}

// The rows as a Turkish Q keyboard has them, each key in its place on the grid of half keys.
TEST(Keys, TurkishQRowsInOrder) {
  const std::vector<std::vector<std::string>> rows = {
      {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "⌫"},
      {"q", "w", "e", "r", "t", "y", "u", "ı", "o", "p", "ğ", "ü"},
      {"a", "s", "d", "f", "g", "h", "j", "k", "l", "ş", "i"},
      {"⇧", "z", "x", "c", "v", "b", "n", "m", "ö", "ç", ".", ":"},
      {"Kapat", "/", "", "-", "⏎"},
  };
  std::vector<std::vector<std::string>> got(rows.size());
  std::vector<int> next(rows.size(), -1);
  for (const Key& k : keys::turkishQ()) {
    ASSERT_GE(k.row, 0);
    ASSERT_LT(k.row, static_cast<int>(rows.size())) << k.label;
    EXPECT_GT(k.column, next[k.row]) << "out of order in its row: " << k.label;
    next[k.row] = k.column;
    got[k.row].push_back(k.label);
  }
  EXPECT_EQ(got, rows);
}

TEST(Keys, TheKeysThatDoNotTypeTheirLabel) {
  const struct {
    const char* name;
    Kind kind;
    const char* label;
    int row, column, width;
  } rows[] = {
      {"back", Kind::back, "⌫", 0, 20, 4},    {"shift", Kind::shift, "⇧", 3, 0, 2},
      {"close", Kind::close, "Kapat", 4, 0, 4}, {"space", Kind::space, "", 4, 6, 12},
      {"enter", Kind::enter, "⏎", 4, 20, 4},
  };
  int named = 0;
  for (const Key& k : keys::turkishQ()) {
    if (!k.name) {
      EXPECT_EQ(k.kind, Kind::text) << k.label;
      EXPECT_EQ(k.width, 2) << k.label;
      continue;
    }
    ++named;
    const auto* r = std::find_if(std::begin(rows), std::end(rows), [&](const auto& row) { return std::string(row.name) == k.name; });
    ASSERT_NE(r, std::end(rows)) << k.name;
    EXPECT_EQ(k.kind, r->kind) << k.name;
    EXPECT_STREQ(k.label, r->label) << k.name;
    EXPECT_EQ(k.row, r->row) << k.name;
    EXPECT_EQ(k.column, r->column) << k.name;
    EXPECT_EQ(k.width, r->width) << k.name;
  }
  EXPECT_EQ(named, static_cast<int>(std::size(rows)));
}

// No two keys share a half key; every row is the grid's width, but the middle letter row,
// which sits half a key in and ends half a key short.
TEST(Keys, TheGridIsWhole) {
  std::map<int, std::vector<bool>> taken;
  for (const Key& k : keys::turkishQ()) {
    auto& row = taken.try_emplace(k.row, gridColumns, false).first->second;
    ASSERT_GE(k.column, 0) << k.label;
    ASSERT_LE(k.column + k.width, gridColumns) << k.label;
    for (int c = k.column; c < k.column + k.width; ++c) {
      EXPECT_FALSE(row[c]) << k.label << " overlaps at " << k.row << "," << c;
      row[c] = true;
    }
  }
  for (const auto& [r, row] : taken) {
    const int free = static_cast<int>(std::count(row.begin(), row.end(), false));
    if (r == 2) {
      EXPECT_FALSE(row.front());
      EXPECT_FALSE(row.back());
      EXPECT_EQ(free, 2);
    } else {
      EXPECT_EQ(free, 0) << "row " << r;
    }
  }
}

// A key is found by what it shows (or by its name): with shift up or down, no two keys show the
// same, and no name is another key's label.
TEST(Keys, EveryLabelNamesOneKey) {
  for (const bool shift : {false, true}) {
    std::set<std::string> shown;
    for (const Key& k : keys::turkishQ()) {
      const std::string label = k.kind == Kind::text ? keys::typed(k, shift) : std::string(k.label);
      EXPECT_TRUE(shown.insert(label).second) << "shown twice: '" << label << "' (shift " << shift << ")";
    }
    for (const Key& k : keys::turkishQ()) {
      if (k.name) {
        EXPECT_FALSE(shown.count(k.name)) << k.name;
      }
    }
  }
}

}  // namespace
