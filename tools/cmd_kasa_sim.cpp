// lumavesta-tool kasa-sim: a stand-in register. It answers the discovery probe on UDP 8096 and
// serves a register's login page over HTTP, so a register can be found and connected end to end
// without one, and tests can play any register, including broken ones. On a shop's network,
// every terminal there lists it like a real register; the project's tests run it inside the
// test network (scripts/netns), e.g. ip netns exec "$LV_NS_A" lumavesta-tool kasa-sim --name "Kasa 1".
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/io.h"
#include "tools/heavy_page.h"
#include "tools/tool.h"

namespace cmd_kasa_sim {
namespace {

constexpr char probe[] = "ORBENO-KASA?";
constexpr int probePort = 8096;

struct Options {
  std::string name = "Deneme Kasası";
  std::optional<std::string> ip;    // announced "ip"; absent leaves the key out
  std::optional<std::int64_t> port;  // announced "port" (any integer); absent: the HTTP port
  std::optional<std::string> raw;    // the reply's exact bytes instead of the built object
  std::optional<std::string> before;  // a datagram sent just before each reply
  int delayMs = 0;
  bool udp = true;
  bool http = true;
  bool heavy = false;  // a register's working pages at full weight (heavy_page.h)
  int httpPort = 8095;
  int status = 200;
  std::string bind = "0.0.0.0";
};

long long number(const tool::Parsed& p, const std::string& opt, long long lo, long long hi, long long dflt) {
  auto v = p.value(opt);
  if (!v) return dflt;
  try {
    size_t used = 0;
    long long n = std::stoll(*v, &used);
    if (used == v->size() && n >= lo && n <= hi) return n;
  } catch (const std::exception&) {
  }
  throw tool::Usage(opt + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

std::string html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>" + html(title) +
         "</title></head>\n<body style=\"font-family:sans-serif;background:#0D2A44;color:#fff;padding:2em\">\n" + body +
         "\n</body></html>\n";
}

// A server page that tries to drive the terminal: the terminal must ignore it, since the
// message lacks the secret of the setup page now shown. The title tells a test that the post
// was made.
std::string evilPage(const std::string& srv) {
  nlohmann::json msg = {{"cmd", "baglan"}, {"srv", srv}};
  std::string js = msg.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "<!doctype html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>bekliyor</title></head>\n"
         "<body><p>Bu sayfa terminale kendi adına bağlan mesajı göndermeye çalışır.</p>\n<script>\n"
         "try {\n  window.webkit.messageHandlers.terminal.postMessage(" +
         js +
         ");\n  document.title = 'gonderildi';\n} catch (e) {\n  document.title = 'isleyici yok';\n}\n"
         "</script></body></html>\n";
}

// The address the page was asked at, as the terminal sees the register.
std::string at(const httplib::Request& req) { return req.local_addr + ":" + std::to_string(req.local_port); }

void serve(httplib::Server& svr, const Options& o) {
  if (o.heavy) tool::serveHeavy(svr);  // first: its login page is the one served
  const std::string name = o.name;
  const int status = o.status;
  auto loginPage = [name, status](const httplib::Request& req, httplib::Response& res) {
    res.status = status;
    res.set_content(page(name + " - Giriş", "<h1>" + html(name) + "</h1>\n<p>Orbeno Kasa giriş sayfası.</p>\n" +
                                                "<p>Bu bir deneme kasasıdır (lumavesta-tool kasa-sim), adresi " +
                                                html(at(req)) + ".</p>"),
                    "text/html; charset=utf-8");
  };
  auto startPage = [name](const httplib::Request& req, httplib::Response& res) {
    res.set_content(page(name + " - Garson", "<h1>" + html(name) + "</h1>\n<p>Garson ve reyon ekranı.</p>\n" +
                                                 "<p>Bu bir deneme kasasıdır (lumavesta-tool kasa-sim), adresi " +
                                                 html(at(req)) + ".</p>"),
                    "text/html; charset=utf-8");
  };
  svr.Get("/public/pos/login.php", loginPage);
  svr.Get("/public/garson/login.php", loginPage);
  svr.Get("/public/pos/index.php", startPage);
  svr.Get("/public/garson/index.php", startPage);
  svr.Get("/public/pos/evil.html", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(evilPage(req.has_param("srv") ? req.get_param_value("srv") : "127.0.0.1:1"),
                    "text/html; charset=utf-8");
  });
  // Pages of their own only for unknown paths: a login page answering --status keeps its text.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(page("Bulunamadı", "<h1>Sayfa bulunamadı</h1>"), "text/html; charset=utf-8");
  });
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("http %s %s %d from %s ua=%s\n", req.method.c_str(), req.path.c_str(), res.status,
                req.remote_addr.c_str(), req.get_header_value("User-Agent").c_str());
  });
}

std::string reply(const Options& o, int httpPort) {
  if (o.raw) return *o.raw;
  nlohmann::json j = {{"app", "orbeno-kasa"}, {"name", o.name}, {"port", o.port.value_or(httpPort)}};
  if (o.ip) j["ip"] = *o.ip;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string text(const sockaddr_in& a) {
  char s[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, s, sizeof s);
  return s;
}

// Answers every exact probe until killed; logs each datagram with the address it was sent to,
// so a test sees which broadcast addresses reached this host.
[[noreturn]] void answer(int sock, const Options& o, const std::string& payload) {
  char buf[2048];
  for (;;) {
    sockaddr_in src{};
    char ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &src;
    m.msg_namelen = sizeof src;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(sock, &m, 0);
    if (n < 0) continue;
    std::string to = "?";
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        char s[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &info.ipi_addr, s, sizeof s);
        to = s;
      }
    }
    const std::string from = text(src) + ":" + std::to_string(ntohs(src.sin_port));
    if (std::string_view(buf, static_cast<size_t>(n)) != std::string_view(probe, sizeof probe - 1)) {
      std::printf("datagram from %s to %s ignored: not a probe\n", from.c_str(), to.c_str());
      continue;
    }
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto back = reinterpret_cast<const sockaddr*>(&src);
    if (o.before) ::sendto(sock, o.before->data(), o.before->size(), 0, back, sizeof src);
    ::sendto(sock, payload.data(), payload.size(), 0, back, sizeof src);
    std::printf("probe from %s to %s answered\n", from.c_str(), to.c_str());
  }
}

int run(const tool::Args& args) {
  auto p = tool::parse(args, {"--no-http", "--no-udp", "--heavy"},
                       {"--name", "--ip", "--port", "--raw", "--before", "--delay", "--http-port", "--status", "--bind"});
  tool::expect(p, 0);
  if (p.has("--no-http") && p.has("--no-udp")) throw tool::Usage("--no-http and --no-udp leave nothing to do");
  Options o;
  if (auto v = p.value("--name")) o.name = *v;
  o.ip = p.value("--ip");
  if (p.has("--port")) o.port = number(p, "--port", INT64_MIN, INT64_MAX, 0);
  o.raw = p.value("--raw");
  o.before = p.value("--before");
  o.delayMs = static_cast<int>(number(p, "--delay", 0, 60000, 0));
  o.udp = !p.has("--no-udp");
  o.http = !p.has("--no-http");
  o.heavy = p.has("--heavy");
  // --port alone moves the web pages too, as on a register set to another port.
  const bool tcpPort = o.port && *o.port >= 1 && *o.port <= 65535;
  o.httpPort = static_cast<int>(number(p, "--http-port", 0, 65535, tcpPort ? *o.port : 8095));
  o.status = static_cast<int>(number(p, "--status", 100, 599, 200));
  if (auto v = p.value("--bind")) o.bind = *v;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a test reads these lines as they come

  in_addr bindAddr{};
  if (::inet_pton(AF_INET, o.bind.c_str(), &bindAddr) != 1) throw tool::Usage("--bind takes an IPv4 address");

  io::Fd sock;
  if (o.udp) {
    sock = io::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(probePort);
    a.sin_addr = bindAddr;
    int on = 1;  // to log the address each probe was sent to
    if (!sock || ::setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "kasa-sim: cannot listen on UDP %s:%d: %s\n", o.bind.c_str(), probePort, std::strerror(errno));
      return 1;
    }
  }

  httplib::Server svr;
  std::thread web;
  int httpPort = o.httpPort;
  if (o.http) {
    httpPort = o.httpPort == 0 ? svr.bind_to_any_port(o.bind) : (svr.bind_to_port(o.bind, o.httpPort) ? o.httpPort : -1);
    if (httpPort <= 0) {
      std::fprintf(stderr, "kasa-sim: cannot listen on HTTP %s:%d\n", o.bind.c_str(), o.httpPort);
      return 1;
    }
    serve(svr, o);
    web = std::thread([&svr] { svr.listen_after_bind(); });
  }

  const std::string payload = reply(o, httpPort);
  // One line whatever the payload holds: it is shown as a JSON string.
  const std::string shown = nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("ready udp=%s http=%s reply=%s\n", o.udp ? (o.bind + ":" + std::to_string(probePort)).c_str() : "-",
              o.http ? (o.bind + ":" + std::to_string(httpPort)).c_str() : "-", shown.c_str());
  if (o.udp) answer(sock.get(), o, payload);
  web.join();
  return 0;
}

tool::Register reg({"kasa-sim",
                    "[--name NAME] [--ip ADDR] [--port N] [--raw PAYLOAD] [--before PAYLOAD] [--delay MS] "
                    "[--http-port N | --no-http] [--status CODE] [--no-udp] [--bind ADDR] [--heavy]",
                    "play a register: answer each \"ORBENO-KASA?\" datagram on UDP 8096 with one datagram to its "
                    "sender ({\"name\",\"ip\",\"port\"}), and serve a login page and start pages over HTTP "
                    "(port 8095); terminals on the same network list it as a register. --heavy: the login page is a "
                    "register's working page at full weight (300 products with pictures, 60 tables, an order list "
                    "updated every second, a search box) with two more views, for benchmarks",
                    run});

}  // namespace
}  // namespace cmd_kasa_sim
