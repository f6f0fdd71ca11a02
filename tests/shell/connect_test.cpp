// The bridge with the real server check against real HTTP servers on the loopback.
#include <nlohmann/json.hpp>

#include "core/address.h"
#include "core/files.h"
#include "fixture.h"
#include "tests/support/servers.h"

namespace {

// Runs a second Term beside the fixture's own, on the same recording host, so a connect goes from
// the page's message through the real check to a host call.
class Connect : public ShellTest {
 protected:
  Connect() {
    Term::Deps d = deps();
    d.check = Term::Deps().check;  // the real one
    real = std::make_unique<Term>(host, d);
    // Showing the page gives this Term the fixed secret that keyed() adds, then clears the
    // recorded calls, so the first one seen afterwards is the outcome.
    shown(*real);
  }
  // Sends a connect from the setup page and waits for its outcome.
  void connect(const std::string& srv) {
    real->message(keyed(nlohmann::json{{"cmd", "baglan"}, {"srv", srv}}.dump()), "about:blank");
    // Any recorded call ends the wait, so calls must be empty on entry or this returns before the
    // check has answered.
    ASSERT_TRUE(runUntil([&] { return !host.calls.empty(); })) << srv;
  }
  std::unique_ptr<Term> real;
};

TEST_F(Connect, AnsweringRegisterIsSavedAndOpened) {
  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/html");
  });
  kasa.start();
  connect(" http://" + kasa.at() + "/public/pos/login.php ");
  // The spaces around the input are gone from the opened URL, and only the host and port are
  // saved, without scheme or path.
  const std::string url = "http://" + kasa.at() + "/public/pos/login.php";
  EXPECT_EQ(host.calls, std::vector<std::string>{"loadUrl " + url + " 60"});
  EXPECT_EQ(readFile(T::serverFile()), kasa.at());
  EXPECT_EQ(logLines(), std::vector<std::string>{"adres kaydedildi: " + kasa.at()});
}

TEST_F(Connect, FailuresAreRepliedAndNothingIsSaved) {
  lvtest::Server other;  // a web server, but no register
  other.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
  });
  other.start();
  lvtest::Refused refused;
  struct Row {
    std::string srv, msg;
  } rows[] = {
      {other.at(), "Bu adreste Orbeno Kasa bulunamadı."},
      {"127.0.0.1:" + std::to_string(refused.port()),
       "Kasaya bağlanılamadı. Kasa açık mı, kasada 'Garson ve reyon cihazlarının bağlanmasına izin ver' seçili mi?"},
  };
  for (auto& r : rows) {
    // The previous row's reply would otherwise satisfy connect's wait at once.
    host.calls.clear();
    connect(r.srv);
    const nlohmann::json reply = {{"cmd", "hata"}, {"msg", r.msg}};
    EXPECT_EQ(host.calls, std::vector<std::string>{"runScript window.__lvReply(" + reply.dump() + ")"}) << r.srv;
  }
  EXPECT_FALSE(T::readServer());
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
