// The register's reply, read from its bytes alone: no socket, no namespace.
#include <gtest/gtest.h>

#include "core/discovery.h"

namespace {

// The sender given to readReply for every table row. Rows that announce an address use a different
// one, or taking "ip" and falling back to the sender would look alike.
const std::string from = "10.77.1.2";
// What a reply with nothing but the right "app" yields: the default name, the sender and port
// 8095. Rows whose "name", "ip" or "port" has the wrong JSON type expect it too, since such a key
// counts as absent. It copies from, which must stay defined above it.
const T::Kasa plain{"Orbeno Kasa", from, 8095};

// Name and address are both strings, so swapped arguments would still compile; the order is that
// of plain.
T::Kasa with(std::string name, std::string ip, std::int64_t port) { return {std::move(name), std::move(ip), port}; }

std::string printable(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because, where char is signed, byte 0xff would be -1 and %02x
  // would print ffffffff instead of ff.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // An escape takes four characters and a closing zero, five of these eight bytes.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  // The cut comes after escaping, so it bounds what is printed: the 1500-byte row shows 120
  // characters and three dots. It may split an escape.
  return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

// Pads a reply with blanks after its closing brace, to the given total length.
std::string padded(std::string json, size_t total) { return json + std::string(total - json.size(), ' '); }

// Bad values part ways here. A "name", "ip" or "port" of the wrong type falls back to its default,
// but a non-empty text "ip" that is not dotted IPv4, or an integral "port" out of range, rejects
// the whole reply. Hence 9223372036854775807 gives nullopt, as it fits 64 signed bits but is no
// TCP port, while 9223372036854775808 is one too large to fit and gives port 8095.
TEST(ReadReply, Table) {
  // Longer than the 1024 bytes read, so its row is cut inside the name and is no longer JSON. The
  // row with 1000 letters is cut later: its "app" value starts at byte 1018 and the object ends at
  // byte 1031, so the cut splits the value that decides. Behind 1023 blanks only the opening brace
  // is left, whereas the blanks added by padded can be lost without harm.
  const std::string longName(1100, 'x');
  struct Row {
    std::string bytes;
    std::optional<T::Kasa> kasa;
  } rows[] = {
      // "app" decides, exactly.
      {R"({"app":"orbeno-kasa"})", plain},
      {R"({"app":"Orbeno-kasa"})", std::nullopt},
      {R"({"app":"orbeno-kasa "})", std::nullopt},
      {R"({"app":"orbeno-kasa\u0000"})", std::nullopt},
      {R"({"app":1})", std::nullopt},
      {R"({"app":null,"name":"K"})", std::nullopt},
      {R"({"name":"K","port":9000})", std::nullopt},
      {R"({"App":"orbeno-kasa"})", std::nullopt},
      // Not an object, or not JSON at all.
      {R"([{"app":"orbeno-kasa"}])", std::nullopt},
      {R"("orbeno-kasa")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"ORBENO-KASA?", std::nullopt},
      {R"({"app":"orbeno-kasa"} x)", std::nullopt},
      {R"({"app":"orbeno-kasa",})", std::nullopt},
      {R"({"app":"orbeno-kasa" /* yorum */})", std::nullopt},
      {std::string(R"({"app":"orbeno-kasa"})") + '\0', std::nullopt},
      {"{\"app\":\"orbeno-kasa\",\"name\":\"\xff\"}", std::nullopt},  // not UTF-8
      {"{\"app\":\"orbeno-kasa\",\"name\":\"Kasa \xc3\"}", std::nullopt},  // cut sequence
      {R"({"app":"orbeno-kasa","name":"\ud800"})", std::nullopt},  // lone surrogate
      {std::string(600, '[') + std::string(600, ']'), std::nullopt},
      // Blanks around the object are JSON's own.
      {" \n{\"app\":\"orbeno-kasa\"}\r\n", plain},
      // "name": a text, else the default; an empty text stays empty.
      {R"({"app":"orbeno-kasa","name":"Kasa 1"})", with("Kasa 1", from, 8095)},
      {R"({"app":"orbeno-kasa","name":""})", with("", from, 8095)},
      {R"({"app":"orbeno-kasa","name":"Kasa \u00c7i\u00e7ek \"2\""})", with("Kasa Çiçek \"2\"", from, 8095)},
      {R"({"app":"orbeno-kasa","name":"Şube Kasası"})", with("Şube Kasası", from, 8095)},
      {R"({"app":"orbeno-kasa","name":5})", plain},
      {R"({"app":"orbeno-kasa","name":null})", plain},
      {R"({"app":"orbeno-kasa","name":["K"]})", plain},
      // "ip": a non-empty text replaces the sender when it is a dotted IPv4 address; any other
      // text makes the reply no register's (it would show one address and connect elsewhere).
      {R"({"app":"orbeno-kasa","ip":""})", plain},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9"})", with("Orbeno Kasa", "10.77.9.9", 8095)},
      {R"({"app":"orbeno-kasa","ip":"0.0.0.0"})", with("Orbeno Kasa", "0.0.0.0", 8095)},
      {R"({"app":"orbeno-kasa","ip":"255.255.255.255"})", with("Orbeno Kasa", "255.255.255.255", 8095)},
      {R"({"app":"orbeno-kasa","ip":"kasa.local"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"firma.orbeno.cloud@evil.example"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9@evil.example"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9:80"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9/x"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9.1"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.256"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"010.77.9.9"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"0x0a.77.9.9"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"167772161"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":" 10.77.9.9"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9 "})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"10.77.9.9\u0000"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":"::1"})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":" "})", std::nullopt},
      {R"({"app":"orbeno-kasa","ip":167772161})", plain},
      // "port": a number with an integral value in 64 signed bits, else 8095.
      {R"({"app":"orbeno-kasa","port":9000})", with("Orbeno Kasa", from, 9000)},
      {R"({"app":"orbeno-kasa","port":"9000"})", plain},
      {R"({"app":"orbeno-kasa","port":9000.0})", with("Orbeno Kasa", from, 9000)},
      {R"({"app":"orbeno-kasa","port":9e3})", with("Orbeno Kasa", from, 9000)},
      {R"({"app":"orbeno-kasa","port":9000.5})", plain},
      // An integral "port" outside 1 to 65535 names no TCP port: the reply is no register's.
      {R"({"app":"orbeno-kasa","port":1})", with("Orbeno Kasa", from, 1)},
      {R"({"app":"orbeno-kasa","port":65535})", with("Orbeno Kasa", from, 65535)},
      {R"({"app":"orbeno-kasa","port":65535.0})", with("Orbeno Kasa", from, 65535)},
      {R"({"app":"orbeno-kasa","port":65536})", std::nullopt},
      {R"({"app":"orbeno-kasa","port":-1})", std::nullopt},
      {R"({"app":"orbeno-kasa","port":0})", std::nullopt},
      {R"({"app":"orbeno-kasa","port":-0.0})", std::nullopt},
      {R"({"app":"orbeno-kasa","port":9223372036854775807})", std::nullopt},
      {R"({"app":"orbeno-kasa","port":-9223372036854775808})", std::nullopt},
      {R"({"app":"orbeno-kasa","port":9223372036854775808})", plain},
      {R"({"app":"orbeno-kasa","port":1e19})", plain},
      {R"({"app":"orbeno-kasa","port":true})", plain},
      {R"({"app":"orbeno-kasa","port":null})", plain},
      // Other keys are ignored.
      {R"({"app":"orbeno-kasa","surum":"3.1","port":81,"name":"K","ip":"10.77.1.9"})",
       with("K", "10.77.1.9", 81)},
      // Only the first 1024 bytes are read.
      {padded(R"({"app":"orbeno-kasa","name":"K"})", 1024), with("K", from, 8095)},
      {padded(R"({"app":"orbeno-kasa","name":"K"})", 1500), with("K", from, 8095)},
      {std::string(1023, ' ') + "{" + R"("app":"orbeno-kasa"})", std::nullopt},
      {R"({"app":"orbeno-kasa","name":")" + longName + R"("})", std::nullopt},
      {R"({"name":")" + std::string(1000, 'x') + R"(","app":"orbeno-kasa"})", std::nullopt},
  };
  // Rows carry no names, so a failure prints its bytes, and EXPECT rather than ASSERT lets the
  // remaining rows run.
  for (auto& r : rows) {
    auto got = T::readReply(r.bytes, from);
    EXPECT_EQ(got.has_value(), r.kasa.has_value()) << "bytes: " << printable(r.bytes);
    // A mismatch in presence is already reported above; the fields are read only when both sides
    // hold a record, since reading an empty optional is undefined.
    if (got && r.kasa) {
      EXPECT_EQ(got->name, r.kasa->name) << "bytes: " << printable(r.bytes);
      EXPECT_EQ(got->ip, r.kasa->ip) << "bytes: " << printable(r.bytes);
      EXPECT_EQ(got->port, r.kasa->port) << "bytes: " << printable(r.bytes);
    }
  }
}

// The sender comes back as given, even when empty. The dotted IPv4 rule covers the "ip" text
// inside the reply, not this argument.
TEST(ReadReply, SenderIsTheAddressWhenNoneIsAnnounced) {
  for (std::string sender : {"10.77.2.2", "192.168.1.10", ""})
    EXPECT_EQ(T::readReply(R"({"app":"orbeno-kasa"})", sender)->ip, sender) << "sender: " << sender;
}

}  // namespace
