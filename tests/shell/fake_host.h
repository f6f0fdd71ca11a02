/*
 * Stands in for the real host by writing down requests instead of carrying them out. Most requests
 * add a line to one shared list, which gives their order across kinds, while separate lists keep
 * arguments in full. Callbacks for dialogs, questions and timers are stored until a test calls
 * them, so control returns to the shell only when the test says so. Loading changes the reported
 * address at once but announces nothing, so a test must itself tell the Term that a document was
 * committed.
 */
#pragma once
// A host that records what the shell asks of it, in order, so a test reads like the behaviour
// it checks. No display, no engine.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/host/host.h"

struct FakeHost : host::Host {
  struct Dialog {
    std::string title, text;
    std::vector<std::string> buttons;
    std::function<void(int)> done;
  };

  // Engine codes as the WebKitGTK host reports them.
  static constexpr host::Codes engineCodes{302, 102, 1000};

  std::vector<std::string> calls;  // "buildMenu", "createWindow", "present", "loadUrl <url> <s>", ...
  std::string userAgentApp, version, userScript;
  std::vector<std::pair<std::string, int>> loadedUrls;
  std::vector<std::string> htmls;
  std::vector<std::string> scripts;
  int reloads = 0;
  std::vector<Dialog> dialogs;
  std::string current;  // what url() answers

  host::Codes codes() const override { return engineCodes; }
  void createWindow(const std::string& app, const std::string& ver, const std::string& script) override {
    calls.push_back("createWindow");
    userAgentApp = app;
    version = ver;
    userScript = script;
  }
  void buildMenu() override { calls.push_back("buildMenu"); }
  void present() override { calls.push_back("present"); }
  void loadUrl(const std::string& url, int timeoutSeconds) override {
    calls.push_back("loadUrl " + url + " " + std::to_string(timeoutSeconds));
    loadedUrls.emplace_back(url, timeoutSeconds);
    current = url;
  }
  void loadHtml(const std::string& html) override {
    // The HTML is left out of this line to keep comparisons short; a test that cares about the
    // page reads htmls.
    calls.push_back("loadHtml");
    htmls.push_back(html);
    current = "about:blank";
  }
  void runScript(const std::string& js) override {
    calls.push_back("runScript " + js);
    scripts.push_back(js);
  }
  void reload(int timeoutSeconds) override {
    calls.push_back("reload " + std::to_string(timeoutSeconds));
    ++reloads;
  }
  std::string url() const override { return current; }
  void dialog(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
              std::function<void(int)> done) override {
    calls.push_back("dialog");
    dialogs.push_back({title, text, buttons, std::move(done)});
  }
  struct Ask {
    std::string title, text, value;
    std::vector<std::string> buttons;
    std::function<void(int, const std::string&)> done;
  };
  std::vector<Ask> asks;
  void ask(const std::string& title, const std::string& text, const std::string& value,
           const std::vector<std::string>& buttons, std::function<void(int, const std::string&)> done) override {
    calls.push_back("ask");
    asks.push_back({title, text, value, buttons, std::move(done)});
  }
  void quit() override { calls.push_back("quit"); }

  // Timers run only when a test fires them: no waiting.
  struct Timer {
    unsigned id;
    unsigned ms;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;  // pending, oldest first
  unsigned lastTimer = 0;
  std::vector<double> zooms;
  unsigned after(unsigned ms, std::function<void()> fn) override {
    // Ids start at 1 and go on rising even when a test empties timers, so an old id does not match
    // a newer timer.
    timers.push_back({++lastTimer, ms, std::move(fn)});
    return lastTimer;
  }
  void cancel(unsigned id) override {
    // An id that has already fired or was never given out removes nothing.
    std::erase_if(timers, [id](const Timer& t) { return t.id == id; });
  }
  void setZoom(double level) override {
    // std::to_string writes six decimals, so 1.5 is recorded as "setZoom 1.500000"; zooms keeps
    // the number itself.
    calls.push_back("setZoom " + std::to_string(level));
    zooms.push_back(level);
  }
  std::vector<bool> keyboards;
  void setKeyboard(bool on) override {
    calls.push_back(std::string("setKeyboard ") + (on ? "on" : "off"));
    keyboards.push_back(on);
  }
  // Runs the pending timer of ms milliseconds that was started first; false when none.
  bool fire(unsigned ms) {
    auto it = std::find_if(timers.begin(), timers.end(), [ms](const Timer& t) { return t.ms == ms; });
    if (it == timers.end()) return false;
    // The callback is moved out and its entry erased before the call, because it may start or
    // cancel timers, which changes the vector and would invalidate the iterator.
    auto fn = std::move(it->fn);
    timers.erase(it);
    fn();
    return true;
  }
};
