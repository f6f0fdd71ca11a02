#include <gtest/gtest.h>

#include "core/address.h"
#include "settings.h"

namespace {

using namespace std::string_literals;

const std::string cloud = std::string(".") + settings::cloudDomain;

TEST(Norm, Table) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"192.168.1.10", "192.168.1.10:8095"},
      {"  192.168.1.10:81  ", "192.168.1.10:81"},
      {"http://192.168.1.10:81/public/pos/login.php", "192.168.1.10:81"},
      {"HTTPS://192.168.1.10/", "192.168.1.10:8095"},
      {"firma", "firma" + cloud},
      {"Firma", "Firma" + cloud},
      {"HTTP://Kasa", "Kasa" + cloud},
      {"sube1.firma/garson", "sube1.firma"},
      {"firma:81", "firma:81" + cloud},
      {"192.168.1.10:", "192.168.1.10:"},
      {"12", "12:8095"},
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"http://", ""},
      {"http://https://firma", "firma" + cloud},
      {"https://http://firma", "http:" + cloud},  // only "http://" then "https://", once each
      {"\t\u00a0\u3000firma\u2009", "firma" + cloud},  // tab and Unicode space separators
      {"firma\n", "firma\n" + cloud},               // line breaks are not trimmed
      {"//kasa//x", "kasa" + cloud},
      {"ka sa", "ka sa" + cloud},
      {"şube", "şube" + cloud},
  };
  for (auto& r : rows) EXPECT_EQ(T::norm(r.in), r.out) << "input: [" << r.in << "]";
}

TEST(IsLan, Table) {
  struct Row {
    std::string in;
    bool lan;
  } rows[] = {
      {"192.168.1.10:8095", true}, {"10.0.0.5", true},      {"12", true},
      {":", true},                 {"", false},             {"kasa", false},
      {"sube1.firma", false},      {"192.168.1.10 ", false}, {"１２", false},  // full-width digits
      {"١٢", false},               // Arabic-Indic digits
      {"1\u0301", false},          // a digit with a combining mark is not one code point
      {"1\r\n2", false},
  };
  for (auto& r : rows) EXPECT_EQ(T::isLan(r.in), r.lan) << "input: [" << r.in << "]";
}

TEST(Target, Table) {
  struct Row {
    std::string in;
    std::optional<std::string> url;
  } rows[] = {
      {"192.168.1.10:8095", "http://192.168.1.10:8095/public/pos/login.php"},
      {"firma" + cloud, "https://firma" + cloud + "/public/garson/index.php"},
      {"ka sa" + cloud, std::nullopt},   // a space inside: no URL
      {"12:99999", std::nullopt},        // port out of range
      {"a\"b" + cloud, std::nullopt},
      {"", std::nullopt},
      {"192.168.1.10:8095\0x"s, std::nullopt},  // would pass as http://192.168.1.10:8095 if cut at the NUL
  };
  for (auto& r : rows) EXPECT_EQ(T::target(r.in), r.url) << "input: [" << r.in << "]";
}

}  // namespace
