#pragma once
// Reconnecting by itself: while the setup page stands in for a saved address that failed to
// load, the address is checked again in the background, and the first check that passes opens
// its start page. Any navigation and the user's own choices end it; the user's hands on the
// setup page pause it, so that it never replaces the page under them.
//
// What happens on each event is one pure function, step(), from the state and the event to
// the next state and the actions to take. A Reconnect keeps the state, runs its timers on the
// host and hands the check and the reopening to the one who drives it (Term).
//
// Threads: main thread only, every member of a Reconnect; step() and pause() are pure and may
// run anywhere.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/check.h"
#include "shell/host/host.h"

class Reconnect {
 public:
  using Clock = std::chrono::steady_clock;

  // The pause before the next background check of the saved address, once `tries` checks of
  // this round have failed: 5 s first, then growing to at most 60 s.
  static std::chrono::seconds pause(unsigned tries);
  // A reopened start page may still fail (it has up to its own 60 s time-out): until then a new
  // failure carries on with the round's growing pause instead of starting again at 5 s.
  static constexpr unsigned settleMs = 65'000;
  // Input on the setup page holds the tries until this long has passed without any.
  static constexpr unsigned quietMs = 120'000;
  // A network that comes back starts a try at once no more often than this: one that flaps
  // several times a second must not check the register several times a second.
  static constexpr std::chrono::seconds networkTryEvery{5};

  enum class Timer {
    next,    // the pause before the next try
    quiet,   // the quiet time after the person's last input on the setup page
    settle,  // the time a reopened page has to fail in
  };

  enum class Phase {
    off,        // no round: nothing is tried
    waiting,    // the next try's timer runs
    checking,   // a check is under way
    held,       // a round with neither: the quiet timer starts the next try
    reopening,  // a check passed and its start page is being opened (until that navigation)
    settling,   // the reopened page may still fail: the settle timer runs
  };

  struct State {
    Phase phase = Phase::off;
    unsigned tries = 0;   // failed checks of this round (or of the round that reopened the page)
    bool soon = false;    // the network came back during a check: the next one goes at once
    bool quiet = false;   // the person is using the setup page: no try until the quiet timer runs
    // The machine's network as last reported, and the last try it started; kept across rounds.
    bool networkUp = true;
    std::optional<Clock::time_point> lastNetworkTry{};
    bool operator==(const State&) const = default;
  };

  struct Event {
    enum class Kind {
      failedLoad,   // the setup page stands in for a page that failed to load
      checkPassed,  // the answer of this round's check
      checkFailed,
      network,      // the machine's network changed
      input,        // a key, click or touch on the setup page
      choice,       // the user chooses an address themselves ("Bağlan")
      navigation,   // the view is given another page
      timer,        // a timer ran out
    };
    Kind kind;
    bool reopenable = false;  // failedLoad: an address is saved and forms a URL
    bool available = false;   // network: the network is there, at now
    Clock::time_point now{};
    Timer timer = Timer::next;  // timer: which one

    static Event failedLoad(bool reopenable) { return {.kind = Kind::failedLoad, .reopenable = reopenable}; }
    static Event checkPassed() { return {.kind = Kind::checkPassed}; }
    static Event checkFailed() { return {.kind = Kind::checkFailed}; }
    static Event network(bool available, Clock::time_point now) {
      return {.kind = Kind::network, .available = available, .now = now};
    }
    static Event input() { return {.kind = Kind::input}; }
    static Event choice() { return {.kind = Kind::choice}; }
    static Event navigation() { return {.kind = Kind::navigation}; }
    static Event ran(Timer t) { return {.kind = Kind::timer, .timer = t}; }
  };

  struct Action {
    enum class Do {
      end,     // the round is over: every timer stops, and the answer of a check under way is dropped
      after,   // start timer, of ms milliseconds, in place of one of its kind still running
      cancel,  // stop timer
      check,   // check the saved address; its answer comes back as checkPassed or checkFailed
      reopen,  // log the reopening and open the saved address's start page: a navigation
    };
    Do what;
    Timer timer = Timer::next;
    unsigned ms = 0;
    bool operator==(const Action&) const = default;

    static Action end() { return {.what = Do::end}; }
    static Action after(Timer t, unsigned ms) { return {.what = Do::after, .timer = t, .ms = ms}; }
    static Action cancel(Timer t) { return {.what = Do::cancel, .timer = t}; }
    static Action check() { return {.what = Do::check}; }
    static Action reopen() { return {.what = Do::reopen}; }
  };

  struct Step {
    State state;
    std::vector<Action> actions;  // in the order they are taken
    bool operator==(const Step&) const = default;
  };

  // Every state change of reconnecting: what follows from event in state s.
  static Step step(State s, const Event& event);

  // check is called on the main thread and calls done once, later, on the main context. open
  // opens the saved address's start page once a check has passed; that is a navigation, which the
  // driver reports with navigated() like any other. host must outlive the Reconnect.
  using Check = std::function<void(const std::string& address, T::CheckDone done)>;
  Reconnect(host::Host& host, Check check, std::function<void(const std::string& address)> open);
  Reconnect(const Reconnect&) = delete;
  Reconnect& operator=(const Reconnect&) = delete;

  // ---- Events, from the one who drives it ----
  // The setup page now stands in for a page that failed to load; saved is the saved address.
  // Only a saved address that forms a URL starts a round.
  void failedLoad(const std::optional<std::string>& saved);
  void navigated();
  void choice();
  void network(bool available, Clock::time_point now);
  void input();

 private:
  void on(const Event& event);
  void take(const Action& action);

  host::Host& host_;
  Check check_;
  std::function<void(const std::string&)> open_;
  State state_;
  std::string address_;  // the saved address of the round
  unsigned timers_[3] = {};  // the host's timer of each kind, 0 when none runs
  unsigned round_ = 0;       // a check's answer from a round that has ended is dropped
  // Timers and checks that come back later hold a weak reference to this token.
  std::shared_ptr<Reconnect*> self_;
};
