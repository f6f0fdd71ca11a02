/*
 * Runs http::fetch against local servers started by the tests and checks how it sorts outcomes. An
 * HTTP answer counts as ok whatever its status, even 404 or 500; a failed exchange gives ok false,
 * status 0, an empty body and an error text. Most tests walk a table of rows, so one loop holds
 * the same expectations for good and bad cases. The Statuses tests share one server for the whole
 * suite, while the others build their own, and in both cases routes are registered before start()
 * is called.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

// Covers the common case; limits, sinks, stall and httpsOnly keep the defaults of http::Request,
// so tests of those fill in a request themselves. The time-out is in seconds, and an empty caFile
// leaves the check to the system's certificate store.
http::Response get(const std::string& url, long timeout = 8, bool fresh = false, const std::string& caFile = {}) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.fresh = fresh;
  req.caFile = caFile;
  return http::fetch(req);
}

// One server answering every status the client has to tell apart.
struct Statuses : testing::Test {
  // Runs once before the first Statuses test. The server can be shared, even by parallel requests,
  // because no handler keeps state between them.
  static void SetUpTestSuite() {
    srv = new lvtest::Server();
    auto& r = srv->routes();
    // The captured digits become both status and body: /status/404 answers 404 with "status 404",
    // so a row can tell that both came from the same answer.
    r.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    r.Get("/to/ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    // Two hops in all: 301 to /to/ok, then 302 to /ok, whose body is "landed".
    r.Get("/to/to/ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to/ok", 301); });
    r.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
    r.Get("/to/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname", 302);
    });
    r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // Joins both headers into one body; a header that was not sent reads as empty, so a request
    // with neither gives just "|".
    r.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cache-Control") + "|" + req.get_header_value("Pragma"), "text/plain");
    });
    srv->start();
  }
  static void TearDownTestSuite() { delete srv; }
  static std::string url(const std::string& path) { return "http://" + srv->at() + path; }
  // Static because googletest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static lvtest::Server* srv;
};
lvtest::Server* Statuses::srv = nullptr;

TEST_F(Statuses, FinalStatusAndBody) {
  struct Row {
    std::string path;
    long status;
    std::string body;
  } rows[] = {
      {"/status/200", 200, "status 200"}, {"/status/204", 204, ""},           {"/status/399", 399, "status 399"},
      {"/status/400", 400, "status 400"}, {"/status/404", 404, "status 404"}, {"/status/500", 500, "status 500"},
      {"/to/ok", 200, "landed"},          {"/to/to/ok", 200, "landed"},
  };
  // Only the last answer of a redirect chain is reported, so /to/to/ok gives 200 and not 301. 204
  // carries no body by the HTTP standard, although the handler sets one, and 399 without a
  // Location is an ordinary final status.
  for (auto& r : rows) {
    auto res = get(url(r.path));
    EXPECT_TRUE(res.ok) << r.path << ": " << res.error;
    EXPECT_EQ(res.status, r.status) << r.path;
    EXPECT_EQ(res.body, r.body) << r.path;
    EXPECT_EQ(res.error, "") << r.path;
  }
}

TEST_F(Statuses, FreshAsksCachesForANewAnswer) {
  EXPECT_EQ(get(url("/headers"), 8, true).body, "no-cache|no-cache");
  EXPECT_EQ(get(url("/headers")).body, "|");
}

TEST_F(Statuses, RedirectsStayOnTheWeb) {
  for (const char* path : {"/to/file", "/loop"}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = get(url(path));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(res.ok) << path;
    EXPECT_NE(res.error, "") << path;
    EXPECT_EQ(res.body, "") << path;
    // A loop ends at the redirect limit, long before the 8 s time-out could end it.
    if (std::string_view(path) == "/loop") {
      EXPECT_NE(res.error.find("redirects"), std::string::npos) << res.error;
      EXPECT_LT(took, 4s) << res.error;
    }
  }
}

TEST_F(Statuses, ParallelFetches) {
  std::vector<http::Response> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector has its full size before the first
  // thread starts, so no lock is needed. The results are read only after every join.
  for (auto& g : got) threads.emplace_back([&g] { g = get(url("/to/ok")); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g.body, "landed") << g.error;
}

TEST(Http, KeepsALargeBodyByteForByte) {
  std::string big(24 << 20, '\0');
  // Keeps the low byte of (i * 7919) >> 3: i = 1 gives 989, stored as 221, and i = 2 gives 1979,
  // stored as 187. Zero bytes and bytes above 127 both occur, so code that treats the body as text
  // would damage it visibly.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  lvtest::Server srv;
  srv.routes().Get("/pkg.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/zip");
  });
  srv.start();
  auto res = get("http://" + srv.at() + "/pkg.zip", 600, true);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 24 MiB strings.
  EXPECT_TRUE(res.body == big);
}

TEST(Http, TransportErrorsAreNotStatuses) {
  lvtest::Refused refused;
  // The last row passes its length because a plain literal would end at the NUL and leave a valid
  // URL: 16 bytes before it, the NUL itself and 11 after it make 28.
  struct Row {
    std::string what, url;
  } rows[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(refused.port()) + "/"},
      {"space in host", "http://ka sa.localhost/"},
      {"not a URL", "::"},
      {"other protocol", "file:///etc/hostname"},
      {"NUL inside", std::string("http://127.0.0.1\0.localhost/", 28)},
  };
  for (auto& r : rows) {
    auto res = get(r.url);
    EXPECT_FALSE(res.ok) << r.what;
    EXPECT_EQ(res.status, 0) << r.what;
    EXPECT_NE(res.error, "") << r.what;
  }
}

// The time-out covers the whole exchange: a silent peer and a body that trickles in both end it.
TEST(Http, TimeOutCoversTheWholeExchange) {
  lvtest::Silent silent;
  lvtest::Server trickle;
  trickle.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 40) {  // at most 8 s of trickling, whatever the client does
        sink.done();
        return true;
      }
      // One byte per 200 ms means the transfer never goes quiet for long, so only a limit on the
      // total time can end it at 1 s.
      std::this_thread::sleep_for(200ms);
      return sink.write("x", 1);
    });
  });
  trickle.start();
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                              "http://" + trickle.at() + "/slow"};
  for (const auto& url : urls) {
    auto start = std::chrono::steady_clock::now();
    auto res = get(url, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(res.ok) << url;
    // Leaves out the first letter so that "Timeout" and "timeout" both match.
    EXPECT_NE(res.error.find("imeout"), std::string::npos) << url << ": " << res.error;
    EXPECT_GE(took, 900ms) << url;
    // Stays below the 8 s that the trickle lasts, so a fetch that merely waited for the server to
    // finish would not pass.
    EXPECT_LT(took, 5s) << url;
  }
}

// A body past the limit never sits in memory whole: a download fails; a status probe reads on to
// the end but keeps no more than the limit, and still fails when the transfer breaks later. A
// sink takes every byte in place of the body, and ends the exchange when it refuses them.
TEST(Http, BodyLimit) {
  const std::string big(4 << 20, 'k');
  lvtest::Server srv;
  srv.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  srv.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // An error status does not lift the limit: this route must fail by size, and the result then
    // shows status 0 rather than 404.
    res.status = 404;
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(64 << 10, 'e');
      if (offset >= (std::size_t{1} << 30)) return false;  // a gigabyte, unless the client stops first
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // Announces 2 MiB and breaks the connection after 1 MiB.
  srv.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(2 << 20, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 << 10, 'c');
      // Returning false ends the transfer after 16 chunks of 64 KiB, half of the announced length.
      if (offset >= (1u << 20)) return false;
      return sink.write(chunk.data(), chunk.size());
    });
  });
  srv.start();
  const std::string base = "http://" + srv.at();
  std::size_t taken = 0;
  auto takeAll = [&taken](std::string_view b) {
    taken += b.size();
    return true;
  };
  // Accepts the first piece and refuses the next, using taken as its memory of having been called.
  // It depends on taken being zero at the start of each row.
  auto refuseSecond = [&taken](std::string_view b) {
    if (taken) return false;
    taken += b.size();
    return true;
  };
  // With a sink the body stays empty, and max 0 lets all 4 MiB through, while a nonzero max still
  // applies. The /cut row is past its 64 KiB limit when the connection breaks, and must report a
  // transport failure instead of a truncated success.
  struct Row {
    std::string path;
    std::size_t max;
    http::Over over;
    std::function<bool(std::string_view)> sink;
    bool ok, truncated;
    std::size_t size, taken;  // bytes in the body, and bytes the sink took
    long status;
    http::Failure failure;
  } rows[] = {
      {"/big", big.size(), http::Over::fail, {}, true, false, big.size(), 0, 200, http::Failure::none},  // exactly the limit fits
      {"/big", big.size() - 1, http::Over::fail, {}, false, false, 0, 0, 0, http::Failure::size},
      {"/big", 1000, http::Over::drain, {}, true, true, 1000, 0, 200, http::Failure::none},
      {"/endless", 1 << 20, http::Over::fail, {}, false, false, 0, 0, 0, http::Failure::size},
      {"/cut", 64 << 10, http::Over::drain, {}, false, false, 0, 0, 0, http::Failure::transport},
      {"/big", 0, http::Over::fail, takeAll, true, false, 0, big.size(), 200, http::Failure::none},
      {"/big", big.size() - 1, http::Over::fail, takeAll, false, false, 0, 0, 0, http::Failure::size},
      {"/big", 0, http::Over::fail, refuseSecond, false, false, 0, 0, 0, http::Failure::sink},
  };
  for (auto& r : rows) {
    http::Request req;
    req.url = base + r.path;
    req.maxBody = r.max;
    req.over = r.over;
    req.sink = r.sink;
    taken = 0;
    auto res = http::fetch(req);
    const std::string row = r.path + " max=" + std::to_string(r.max) + (r.sink ? " with a sink" : "");
    EXPECT_EQ(res.ok, r.ok) << row << ": " << res.error;
    EXPECT_EQ(res.truncated, r.truncated) << row;
    EXPECT_EQ(res.status, r.status) << row;
    EXPECT_EQ(res.failure, r.failure) << row << ": " << res.error;
    EXPECT_EQ(res.body.size(), r.size) << row;
    // How many bytes a sink saw before a failure depends on how the transfer was split into
    // pieces, so taken is compared only for rows that succeed.
    if (r.ok) {
      EXPECT_EQ(taken, r.taken) << row;
    } else {
      EXPECT_FALSE(res.error.empty()) << row;
    }
  }
}

// httpsOnly refuses a redirect to plain http, whichever way it was reached.
TEST(Http, HttpsOnlyRedirects) {
  lvtest::Pki pki;
  lvtest::Server plain, tls(pki.certFile, pki.keyFile);
  plain.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  tls.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  // plain.at() is evaluated when a request arrives, by which time both servers are running.
  tls.routes().Get("/to/plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://" + plain.at() + "/ok", 302);
  });
  tls.routes().Get("/to/tls", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
  plain.start();
  tls.start();
  struct Row {
    std::string path;
    bool httpsOnly, ok;
    std::string body;
  } rows[] = {
      {"/to/plain", false, true, "plain"},
      {"/to/plain", true, false, ""},
      {"/to/tls", true, true, "tls"},
  };
  // The first row is the control: the same redirect works without httpsOnly, so the failure in the
  // second row comes from the flag. The third shows that a redirect staying on https is still
  // followed.
  for (auto& r : rows) {
    http::Request req;
    req.url = "https://" + tls.at("localhost") + r.path;
    req.caFile = pki.caFile;
    req.httpsOnly = r.httpsOnly;
    auto res = http::fetch(req);
    EXPECT_EQ(res.ok, r.ok) << r.path << " httpsOnly=" << r.httpsOnly << ": " << res.error;
    EXPECT_EQ(res.body, r.body) << r.path;
  }
}

// With stall set, the time-out is time without progress: a steady trickle outlives it, a
// silent peer does not. (libcurl judges the speed once a second, so the limit is 2 s here.)
TEST(Http, StallTimeOut) {
  lvtest::Silent silent;
  lvtest::Server trickle;
  trickle.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // 24 bytes, one each 250 ms: three times the time-out in all.
    res.set_content_provider(24, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      // Four bytes a second for 6 s in all; a 2 s limit on the total time would cut this off.
      std::this_thread::sleep_for(250ms);
      return sink.write("x", 1);
    });
  });
  trickle.start();
  http::Request slow;
  slow.url = "http://" + trickle.at() + "/slow";
  slow.timeout = 2;
  slow.stall = true;
  auto res = http::fetch(slow);
  EXPECT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.body, std::string(24, 'x'));

  http::Request dead;
  dead.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  dead.timeout = 2;
  dead.stall = true;
  auto start = std::chrono::steady_clock::now();
  res = http::fetch(dead);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.failure, http::Failure::timeout) << res.error;
  EXPECT_GE(took, 1900ms);
  // The upper bound is loose because the speed is judged only once a second, so the stall may be
  // noticed some time after the 2 s have passed.
  EXPECT_LT(took, 8s);
}

// Certificates are checked in full: chain to a trusted CA, and the name asked for.
TEST(Http, HttpsChecksChainAndName) {
  lvtest::Pki pki;
  // Both servers speak TLS and give the same answer, so a row's outcome depends only on the
  // certificate, the name in the URL and the CA file.
  lvtest::Server good(pki.certFile, pki.keyFile), stranger(pki.strangerCert, pki.strangerKey);
  for (auto* s : {&good, &stranger})
    s->routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  good.start();
  stranger.start();

  struct Row {
    std::string url, caFile;
    bool ok;
  } rows[] = {
      {"https://" + good.at("localhost") + "/", pki.caFile, true},
      {"https://" + good.at("firma.localhost") + "/", pki.caFile, true},
      {"https://" + good.at("127.0.0.1") + "/", pki.caFile, true},
      {"https://" + good.at("other.localhost") + "/", pki.caFile, false},  // name not in the certificate
      {"https://" + good.at("localhost") + "/", "", false},                 // the system store does not know the CA
      {"https://" + stranger.at("localhost") + "/", pki.caFile, false},     // not signed by the CA
      {"https://" + good.at("localhost") + "/", pki.dir.file("missing.pem"), false},
  };
  for (auto& r : rows) {
    auto res = get(r.url, 8, false, r.caFile);
    EXPECT_EQ(res.ok, r.ok) << r.url << " ca=" << r.caFile << ": " << res.error;
    // A refused certificate must also leave the body empty: nothing the server would have said may
    // reach the caller.
    EXPECT_EQ(res.body, r.ok ? "hi" : "") << r.url;
  }
}

}  // namespace
