// Which text of the printer file names a queue the kiosk prints to without asking.
#include <gtest/gtest.h>

#include "core/printer.h"

namespace {

TEST(Printer, ChosenQueue) {
  struct Row {
    const char* text;
    const char* queue;  // null: no printer chosen
  };
  const Row rows[] = {
      {"Kasa_Yazici", "Kasa_Yazici"},
      {"Kasa_Yazici\n", "Kasa_Yazici"},
      {"Kasa_Yazici\r\n", "Kasa_Yazici"},
      {"mutfak-2@dukkan", "mutfak-2@dukkan"},
      {"", nullptr},
      {"\n", nullptr},
      // GTK's file printer, in English and in Turkish: never reachable through the file.
      {"Print to File", nullptr},
      {"Dosyaya Yazdır", nullptr},
      {"../../AppRun", nullptr},
      {"a/b", nullptr},
      {"a#b", nullptr},
      {"a'b", nullptr},
      {"a\"b", nullptr},
      {"a?b", nullptr},
      {"a\\b", nullptr},
      {"a\tb", nullptr},
      {"a\nb", nullptr},
      {" Kasa", nullptr},
      {"Yazıcı", nullptr},  // CUPS makes ASCII queue names
  };
  for (const auto& r : rows) {
    auto got = printer::chosen(r.text);
    if (r.queue)
      EXPECT_EQ(got.value_or("(none)"), r.queue) << r.text;
    else
      EXPECT_FALSE(got) << r.text << " -> " << *got;
  }
  EXPECT_TRUE(printer::nameOk(std::string(127, 'q')));
  EXPECT_FALSE(printer::nameOk(std::string(128, 'q')));
}

}  // namespace
