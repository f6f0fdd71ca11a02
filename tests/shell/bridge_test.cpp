/*
 * Feeds a Term the JSON messages of its setup page and checks what follows: a search, an address
 * check, a reply script, a page load or nothing. Searches answer from a worker thread, so tests
 * wait for them with runUntil. Address checks stay open until a test calls the callback kept in
 * checks, with nullopt for a pass or a text for a failure, which lets it choose outcome and order.
 * Effects are read from the host's recorded calls, the saved server file and the log.
 */
#include <latch>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/address.h"
#include "core/check.h"
#include "core/discovery.h"
#include "core/files.h"
#include "fixture.h"
#include "settings.h"

namespace {

// Every test starts on the setup page, committed in the view; messages carry its secret.
class Bridge : public ShellTest {
 protected:
  // ConnectFailureRepliesWithTheCheckText also calls this by hand for each of its texts, so it has
  // to bear being run repeatedly on one fixture.
  void SetUp() override {
    ShellTest::SetUp();
    shown();
  }
};

// Spelt out here instead of being taken from Term, so a change of wording fails the table below;
// only the cloud domain follows the settings.
const std::string emptyAddress =
    std::string("Adres gerekli: kasa için 192.168.1.10:8095, bulut için firma.") + settings::cloudDomain;

// Builds the expected script with plain dump(), which sorts the keys and leaves "/" alone.
// Term::reply writes "</" as "<\/", so this helper fits only messages without "</".
std::string hata(const std::string& msg) {
  return "window.__lvReply(" + nlohmann::json{{"cmd", "hata"}, {"msg", msg}}.dump() + ")";
}

// The object a reply script hands to the page.
nlohmann::json replied(const std::string& script) {
  // Strips the call around the JSON, so window.__lvReply({"a":1}) parses as {"a":1}. The EXPECTs
  // do not stop a malformed script; the parse then throws, which fails the test as well.
  const std::string head = "window.__lvReply(";
  EXPECT_EQ(script.substr(0, head.size()), head);
  EXPECT_EQ(script.back(), ')');
  return nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 1));
}

// Which page may send is the secret's business (hostile_test.cpp); here every body carries it.
TEST_F(Bridge, AcceptsOnlyWellFormedRequests) {
  // A dropped body gives neither script nor check, while emptyReply gives the error script and
  // still no check.
  enum Outcome { dropped, searched, checkedAddress, emptyReply };
  const std::string connect = R"({"cmd":"baglan","srv":"192.168.1.10:8095"})";
  struct Row {
    std::string body, sender;
    Outcome outcome;
    std::string address = {};  // what is checked
  } rows[] = {
      {connect, "about:blank", checkedAddress, "192.168.1.10:8095"},
      // Body and command rules.
      {R"({"cmd":"bul"})", "about:blank", searched},
      {R"({"cmd":"bul","srv":"x","n":[1]})", "about:blank", searched},
      {R"({"cmd":"Bul"})", "about:blank", dropped},
      {R"({"cmd":"BAGLAN","srv":"10.0.0.5"})", "about:blank", dropped},
      {R"({"cmd":"bul "})", "about:blank", dropped},
      {R"({"cmd":1})", "about:blank", dropped},
      {R"({"cmd":null})", "about:blank", dropped},
      {R"({"cmd":["bul"]})", "about:blank", dropped},
      {R"({"srv":"10.0.0.5"})", "about:blank", dropped},
      {R"({})", "about:blank", dropped},
      {R"("bul")", "about:blank", dropped},
      {R"(["bul"])", "about:blank", dropped},
      {R"(null)", "about:blank", dropped},
      {"bul", "about:blank", dropped},
      {"", "about:blank", dropped},
      {R"({"cmd":"bul")", "about:blank", dropped},
      // The address.
      {R"({"cmd":"baglan"})", "about:blank", emptyReply},
      {R"({"cmd":"baglan","srv":""})", "about:blank", emptyReply},
      {R"({"cmd":"baglan","srv":"   "})", "about:blank", emptyReply},
      {R"({"cmd":"baglan","srv":"http://"})", "about:blank", emptyReply},
      {R"({"cmd":"baglan","srv":5})", "about:blank", emptyReply},
      {R"({"cmd":"baglan","srv":null})", "about:blank", emptyReply},
      {R"({"cmd":"baglan","srv":" http://10.0.0.5/public/pos/login.php "})", "about:blank", checkedAddress,
       "10.0.0.5:8095"},
      {R"({"cmd":"baglan","srv":"firma"})", "about:blank", checkedAddress,
       std::string("firma.") + settings::cloudDomain},
  };
  // Counts the rows that should search, to be compared with the fixture's own count after the
  // loop.
  int searchRows = 0;
  for (auto& r : rows) {
    const std::string input = "body [" + r.body + "] from [" + r.sender + "]";
    // One term serves all rows, so the previous row's records are emptied first. loadedUrls is
    // left to build up, because it must still be empty at the end.
    host.scripts.clear();
    checked.clear();
    term.message(keyed(r.body), r.sender);
    switch (r.outcome) {
      case dropped:
        // Draining before the look gives an answer that is already posted the chance to show up.
        drain();
        EXPECT_TRUE(host.scripts.empty()) << input;
        EXPECT_TRUE(checked.empty()) << input;
        break;
      case searched:
        ++searchRows;
        EXPECT_TRUE(runUntil([&] { return !host.scripts.empty(); })) << input;
        // Nothing found still gets a reply, with an empty list. Comparing the whole vector also
        // catches a second answer.
        EXPECT_EQ(host.scripts, std::vector<std::string>{R"(window.__lvReply({"cmd":"bul","list":[]}))"}) << input;
        break;
      case checkedAddress:
        // The check is started inside message(), so no waiting is needed. Its callback is never
        // called here, hence no script.
        EXPECT_EQ(checked, std::vector<std::string>{r.address}) << input;
        EXPECT_TRUE(host.scripts.empty()) << input;
        break;
      case emptyReply:
        EXPECT_TRUE(checked.empty()) << input;
        EXPECT_EQ(host.scripts, std::vector<std::string>{hata(emptyAddress)}) << input;
        break;
    }
  }
  drain();
  // Two rows search, so the count must be 2. A search started by a dropped row would raise it even
  // if its answer never reached the page.
  EXPECT_EQ(searches, searchRows) << "a dropped search ran";
  EXPECT_TRUE(host.loadedUrls.empty());
  EXPECT_TRUE(logLines().empty());
  // No check was answered in this test, so no address may have been saved.
  EXPECT_FALSE(T::readServer());
}

TEST_F(Bridge, SearchAnswersWithTheRecords) {
  // The markup in the second name must reach the page as it stands: the reply is JSON, and HTML
  // escaping here would alter the name.
  found = {{"Kasa 1", "10.0.0.5", 8095}, {"Bar <b>&amp;", "10.0.0.6", 81}};
  // Written by the worker and read by the test's thread, hence atomic. A default id belongs to no
  // thread, which tells "no search ran" from "ran on the wrong thread".
  std::atomic<std::thread::id> searchedOn{};
  Term::Deps d = deps();
  // The capture copies the fixture's find before the assignment replaces it, so the inner call
  // reaches the old function and not this lambda.
  d.find = [&searchedOn, find = d.find] {
    searchedOn = std::this_thread::get_id();
    return find();
  };
  Term t(host, d);
  shown(t);
  t.message(keyed(R"({"cmd":"bul"})"), "about:blank");
  // The main loop has not turned since message(), so even a finished worker's answer is still
  // waiting. A script at this point would mean the search ran inside the call.
  EXPECT_TRUE(host.scripts.empty()) << "the search must not block the main thread";
  ASSERT_TRUE(runUntil([&] { return !host.scripts.empty(); }));
  EXPECT_NE(searchedOn.load(), std::thread::id{}) << "no search ran";
  EXPECT_NE(searchedOn.load(), std::this_thread::get_id()) << "the search ran on the main thread";
  EXPECT_EQ(host.scripts[0],
            R"(window.__lvReply({"cmd":"bul","list":[{"ip":"10.0.0.5","name":"Kasa 1","port":8095},)"
            R"({"ip":"10.0.0.6","name":"Bar <b>&amp;","port":81}]}))");
  EXPECT_TRUE(replied(host.scripts[0])["list"][1]["port"].is_number_integer());
}

TEST_F(Bridge, SearchesRunSideBySide) {
  // Each search waits until both have arrived. Run one after the other, the first would wait for a
  // second that never starts, and no reply would come.
  std::latch both(2);
  Term::Deps d = deps();
  d.find = [&both] {
    both.arrive_and_wait();  // neither ends before the other has started
    return std::vector<T::Kasa>{};
  };
  Term t(host, d);
  shown(t);
  t.message(keyed(R"({"cmd":"bul"})"), "about:blank");
  t.message(keyed(R"({"cmd":"bul"})"), "about:blank");
  EXPECT_TRUE(runUntil([&] { return host.scripts.size() == 2; }));
}

TEST_F(Bridge, ConnectSuccessSavesLogsAndOpens) {
  // An older address is on file, so the test can tell "not saved yet" from "saved too early".
  writeServerFile("10.0.0.9:8095");
  term.message(keyed(R"({"cmd":"baglan","srv":"  HTTP://192.168.1.10/public/pos/login.php"})"), "about:blank");
  ASSERT_EQ(checked, std::vector<std::string>{"192.168.1.10:8095"});
  EXPECT_EQ(readFile(T::serverFile()), "10.0.0.9:8095") << "saved before the check passed";
  // Saving, logging and opening all happen within this call, so the results can be read straight
  // after it.
  checks[0](std::nullopt);
  EXPECT_EQ(readFile(T::serverFile()), "192.168.1.10:8095");
  EXPECT_EQ(logLines(), std::vector<std::string>{"adres kaydedildi: 192.168.1.10:8095"});
  EXPECT_EQ(host.calls, std::vector<std::string>{"loadUrl http://192.168.1.10:8095/public/pos/login.php 60"});
}

TEST_F(Bridge, ConnectFailureRepliesWithTheCheckText) {
  for (const std::string text : {
           "Kasaya bağlanılamadı. Kasa açık mı, kasada 'Garson ve reyon cihazlarının bağlanmasına izin ver' seçili mi?",
           "Sunucuya bağlanılamadı, adresi ve internet bağlantısını kontrol edin.",
           "Bu adreste Orbeno Kasa bulunamadı.",
           "Sunucuya ulaşıldı ama Lumavesta bulunamadı.",
       }) {
    // Each text starts from a fresh setup page and the old address. An entry left in checks from
    // the round before would make checks[0] the wrong callback.
    SetUp();
    writeServerFile("10.0.0.9:8095");
    host.calls.clear();
    checks.clear();
    term.message(keyed(R"({"cmd":"baglan","srv":"10.0.0.5"})"), "about:blank");
    ASSERT_EQ(checks.size(), 1u) << text;
    checks[0](text);
    // The whole call list is compared, so a page load beside the reply would fail too.
    EXPECT_EQ(host.calls, std::vector<std::string>{"runScript " + hata(text)}) << text;
    EXPECT_EQ(replied(host.scripts.back())["msg"], text) << text;
    EXPECT_EQ(readFile(T::serverFile()), "10.0.0.9:8095") << text;
    EXPECT_TRUE(logLines().empty()) << text;
  }
}

TEST_F(Bridge, ConnectsAnsweredInAnyOrder) {
  // A failure that comes first is shown on the page; a later success opens its address.
  term.message(keyed(R"({"cmd":"baglan","srv":"10.0.0.5"})"), "about:blank");
  term.message(keyed(R"({"cmd":"baglan","srv":"10.0.0.6"})"), "about:blank");
  ASSERT_EQ(checks.size(), 2u);
  // Both checks are open at once, and checks keeps them in the order of the requests. This failure
  // must not cancel the second request.
  checks[0](std::string("Bu adreste Orbeno Kasa bulunamadı."));
  checks[1](std::nullopt);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"runScript " + hata("Bu adreste Orbeno Kasa bulunamadı."),
                                                  "loadUrl http://10.0.0.6:8095/public/pos/login.php 60"}));
  EXPECT_EQ(T::readServer(), "10.0.0.6:8095");

  // A failure that ends after a success has opened the server's page goes nowhere: that page
  // never hears of the setup page's requests.
  shown();
  // Emptied so that the indexes start at 0 again. The last comparison of host.calls lists only
  // this part's load, so it relies on shown() having emptied the earlier calls.
  checks.clear();
  term.message(keyed(R"({"cmd":"baglan","srv":"10.0.0.7"})"), "about:blank");
  term.message(keyed(R"({"cmd":"baglan","srv":"10.0.0.8"})"), "about:blank");
  ASSERT_EQ(checks.size(), 2u);
  checks[1](std::nullopt);
  checks[0](std::string("Bu adreste Orbeno Kasa bulunamadı."));
  EXPECT_EQ(host.calls, std::vector<std::string>{"loadUrl http://10.0.0.8:8095/public/pos/login.php 60"});
  EXPECT_EQ(T::readServer(), "10.0.0.8:8095");
}

TEST_F(Bridge, PassedAddressThatFormsNoUrlShowsTheSetupPage) {
  // The real check never passes such an address; the shell still never loads it.
  term.message(keyed(R"({"cmd":"baglan","srv":"ka sa"})"), "about:blank");
  ASSERT_EQ(checks.size(), 1u);
  checks[0](std::nullopt);
  EXPECT_TRUE(host.loadedUrls.empty());
  ASSERT_EQ(host.htmls.size(), 1u);
  // The page is expected to keep the address in the form given to the check, not as typed,
  // together with the load error.
  EXPECT_EQ(host.htmls[0], page(checked[0], Term::loadFailedText));
}

TEST_F(Bridge, ReplyScripts) {
  struct Row {
    std::string msg, script;
  } rows[] = {
      {R"(say "hi")", R"(window.__lvReply({"cmd":"hata","msg":"say \"hi\""}))"},
      {R"(C:\kasa\)", R"(window.__lvReply({"cmd":"hata","msg":"C:\\kasa\\"}))"},
      {"a\nb\r\n", R"(window.__lvReply({"cmd":"hata","msg":"a\nb\r\n"}))"},
      {"</script><script>x()</script>",
       R"(window.__lvReply({"cmd":"hata","msg":"<\/script><script>x()<\/script>"}))"},
      {"Kasaya bağlanılamadı: ŞĞÜÖÇİ ışğüöç…", R"(window.__lvReply({"cmd":"hata","msg":"Kasaya bağlanılamadı: ŞĞÜÖÇİ ışğüöç…"}))"},
      {"", R"(window.__lvReply({"cmd":"hata","msg":""}))"},
  };
  for (auto& r : rows) {
    host.scripts.clear();
    term.reply({{"cmd", "hata"}, {"msg", r.msg}});
    ASSERT_EQ(host.scripts.size(), 1u) << r.msg;
    EXPECT_EQ(host.scripts[0], r.script) << r.msg;
    EXPECT_EQ(replied(host.scripts[0])["msg"], r.msg) << r.msg;
  }
}

TEST_F(Bridge, ReplyThatCannotBeWrittenIsDropped) {
  // Byte 0xff never occurs in UTF-8, and nlohmann's dump() throws on such text by default; reply()
  // must let no exception out and run no script.
  term.reply({{"cmd", "hata"}, {"msg", "a\xff"}});
  // The same inside a nested record: 0xc3 opens a two-byte sequence that never ends. The extra
  // braces make "list" an array of one object.
  term.reply({{"cmd", "bul"}, {"list", {{{"name", "\xc3"}, {"ip", "10.0.0.5"}, {"port", 8095}}}}});
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Bridge, WorkThatEndsAfterTheTermIsGoneDoesNothing) {
  std::latch release(1);
  T::CheckDone pending;
  // Held only by the search worker's copy of find once the Term is gone: it expires when the
  // worker has posted its answer and ended.
  auto worker = std::make_shared<int>(0);
  std::weak_ptr<int> workerAlive = worker;
  {
    Term::Deps d = deps();
    d.find = [&release, worker] {
      release.wait();
      return std::vector<T::Kasa>{{"Kasa", "10.0.0.5", 8095}};
    };
    d.check = [&pending](const std::string&, T::CheckDone done) { pending = std::move(done); };
    // Drops the test's own reference. With it kept, workerAlive would never expire and the wait
    // below would spin forever.
    worker.reset();
    Term t(host, d);
    shown(t);
    t.message(keyed(R"({"cmd":"bul"})"), "about:blank");
    t.message(keyed(R"({"cmd":"baglan","srv":"10.0.0.5"})"), "about:blank");
  }
  // Released only after the block has destroyed the Term, so the search surely ends too late. A
  // destructor that waited for its worker would hang before reaching this line.
  release.count_down();
  while (!workerAlive.expired()) std::this_thread::yield();
  // The worker has posted its answer by now, so this delivers it with no Term left to take it.
  drain();
  // A pass is the harder case: acted on, it would save the address, write the log and load a page.
  pending(std::nullopt);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(T::readServer());
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
