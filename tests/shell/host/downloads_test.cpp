#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/host/downloads.h"

namespace host {
namespace {

// A download folder of the test's own that already holds some files and a folder.
class FreeName : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lv-downloads.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"fis.pdf", "fis (2).pdf", "AppRun", "notlar", "bashrc"})
      std::ofstream(dir_ + "/" + name) << "x";
    std::filesystem::create_directory(dir_ + "/klasor");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Whatever a server or a page suggests, the name is one plain file name inside the folder that no
// file there has yet: no path, no hidden file, no control character, valid UTF-8, short enough
// for any file system with room for " (N)".
TEST_F(FreeName, APlainNewNameInsideTheFolder) {
  const std::string sh = "\xc5\x9f";  // ş, two bytes
  const struct Row {
    std::string suggested, expected;
  } rows[] = {
      {"rapor.pdf", "rapor.pdf"},
      {"fis.pdf", "fis (3).pdf"},  // the first free number: " (2)" is taken too
      {"notlar", "notlar (2)"},
      {"klasor", "klasor (2)"},  // a folder's name is taken as well
      {"Fiş 42 – Masa 12.txt", "Fiş 42 – Masa 12.txt"},
      // Only the last part of a path, from either kind of slash.
      {"../../AppRun", "AppRun (2)"},
      {"/home/kasa/.local/opt/Lumavesta.app/AppRun", "AppRun (2)"},
      {"..\\..\\Masaüstü\\fatura.pdf", "fatura.pdf"},
      {"C:\\Users\\kasa\\fis.pdf", "fis (3).pdf"},
      {"klasor/", "indirilen"},
      {"/", "indirilen"},
      // No hidden files, and nothing left that would name the folder itself or its parent.
      {".bashrc", "bashrc (2)"},
      {" .profile", "profile"},
      {"..", "indirilen"},
      {"...", "indirilen"},
      {"", "indirilen"},
      // Control characters go; what they stood between stays.
      {"fi\ns\t.txt", "fis.txt"},
      {"\x1b[31mkirmizi.txt", "[31mkirmizi.txt"},
      {std::string("a\x7f" "b\x01.txt"), "ab.txt"},
      {std::string("\0gizli", 6), "gizli"},
      {"\r\n", "indirilen"},
      // Text that is not UTF-8 (an over-long slash, a lone continuation byte) is not used at all.
      {"\xc0\xaf" "etc\xc0\xaf" "passwd", "indirilen"},
      {"fis\x80.pdf", "indirilen"},
      // A long name is cut at a character's edge, keeping its extension; what follows the last
      // dot counts as one only when it is short.
      {std::string(300, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
      {std::string(300, 'x') + "." + std::string(30, 'y'), std::string(200, 'x')},
      {[&] { std::string s; for (int i = 0; i < 150; ++i) s += sh; return s + ".txt"; }(),
       [&] { std::string s; for (int i = 0; i < 98; ++i) s += sh; return s + ".txt"; }()},
      {"a" + [&] { std::string s; for (int i = 0; i < 150; ++i) s += sh; return s; }(),
       "a" + [&] { std::string s; for (int i = 0; i < 99; ++i) s += sh; return s; }()},
  };
  for (const auto& r : rows) {
    const std::string got = Downloads::freeName(dir_, r.suggested);
    EXPECT_EQ(got, r.expected) << "suggested: " << ::testing::PrintToString(r.suggested);
    EXPECT_EQ(got.find('/'), std::string::npos) << got;
    EXPECT_LE(got.size(), 200u) << got;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + got)) << got;
  }
}

}  // namespace
}  // namespace host
