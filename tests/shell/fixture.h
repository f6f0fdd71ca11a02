#pragma once
// A Term on a recording host, with the network parts swapped for fakes, and the data folder in
// a temporary XDG data home (set by main.cpp before anything reads it).
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/discovery.h"
#include "core/files.h"
#include "core/gptr.h"
#include "fake_host.h"
#include "shell/term.h"

// Runs what is already queued on the main context.
inline void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main context until done() holds, blocking between events (work posted from a worker
// wakes it); false after 10 s without it.
template <typename Pred>
bool runUntil(Pred done) {
  bool late = false;
  GPtr<GSource> timer(g_timeout_source_new_seconds(10));
  g_source_set_callback(
      timer.get(),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(timer.get(), nullptr);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(timer.get());
  return done();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeServerFile(const std::string& content) {
  std::ofstream(T::serverFile(), std::ios::binary | std::ios::trunc) << content;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain();
    std::remove(T::serverFile().c_str());
    logStart_ = readFile(T::logPath()).size();
  }
  void TearDown() override { drain(); }

  // The log's messages written since the test began, without their time stamps.
  std::vector<std::string> logLines() const {
    std::string text = readFile(T::logPath()).substr(logStart_);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 22 ? line.substr(22) : line);
    return lines;
  }

  // The secret of every setup page these tests show, so that a filled page compares whole.
  static constexpr char secret[] = "00112233445566778899aabbccddeeff";

  // The setup page as showSetup fills it.
  static std::string page(const std::string& cur, const std::string& err) {
    return Term::fill(Term::setupHtml, Term::js(cur), Term::js(err), T::version(), Term::js(secret));
  }

  // A message body as the setup page sends it: with the page's secret when it is an object.
  static std::string keyed(const std::string& body, const std::string& key = secret) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || j.contains("key")) return body;
    j["key"] = key;
    return j.dump();
  }

  // t shows the setup page and the view has its document; the calls so far are forgotten.
  void shown(Term& t) {
    t.showSetup(std::nullopt, std::nullopt);
    t.committed("about:blank");
    host.calls.clear();
    host.htmls.clear();
    host.scripts.clear();
  }
  void shown() { shown(term); }

  Term::Deps deps() {
    Term::Deps d;
    d.find = [this] {
      ++searches;
      return found;
    };
    d.check = [this](const std::string& address, T::CheckDone done) {
      checked.push_back(address);
      checks.push_back(std::move(done));
    };
    d.startUpdater = [this] { host.calls.push_back("startUpdater"); };
    d.secret = [] { return std::string(secret); };
    d.now = [this] { return clock; };
    return d;
  }

  FakeHost host;
  std::vector<T::Kasa> found;      // what a search finds; set before the search starts
  std::atomic<int> searches{0};    // searches run (on the worker)
  std::vector<std::string> checked;  // addresses handed to the check, in order
  std::vector<T::CheckDone> checks;  // their callbacks, for the test to answer
  std::chrono::steady_clock::time_point clock{};  // what the Term's clock reads

 private:
  std::optional<Term> term_;

 protected:
  Term& term = term_.emplace(host, deps());
  // A new terminal in term's place, on the same host with no timers left, for a table whose rows
  // must each start from nothing: one row's state is never the next row's.
  void freshTerm() {
    term_.reset();
    host.timers.clear();
    term_.emplace(host, deps());
  }

 private:
  size_t logStart_ = 0;
};
