#include "shell/reconnect.h"

#include <algorithm>
#include <utility>

#include "core/address.h"
#include "core/files.h"

namespace {

constexpr char reopenedLine[] = "kayıtlı adres yeniden açıldı: ";
constexpr std::chrono::seconds firstPause{5};
constexpr std::chrono::seconds longestPause{60};

unsigned ms(std::chrono::seconds s) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(s).count());
}

// Nothing under way; what is known of the network stays.
Reconnect::State idle(const Reconnect::State& s) {
  Reconnect::State next;
  next.networkUp = s.networkUp;
  next.lastNetworkTry = s.lastNetworkTry;
  return next;
}

}  // namespace

std::chrono::seconds Reconnect::pause(unsigned tries) {
  std::chrono::seconds pause = firstPause;
  for (unsigned i = 0; i < tries && pause < longestPause; ++i) pause *= 2;
  return std::min(pause, longestPause);
}

Reconnect::Step Reconnect::step(State s, const Event& e) {
  using K = Event::Kind;
  std::vector<Action> act;
  const bool inRound = s.phase == Phase::waiting || s.phase == Phase::checking || s.phase == Phase::held;
  // Ends whatever runs: a round, or a reopened page's settling.
  auto end = [&] {
    if (s.phase != Phase::off) act.push_back(Action::end());
    s = idle(s);
  };
  auto tryNow = [&] {
    s.phase = Phase::checking;
    act.push_back(Action::check());
  };

  switch (e.kind) {
    case K::failedLoad: {
      // A reopened page that fails while settling carries on with the round's pause.
      const unsigned tries = s.phase == Phase::settling ? s.tries : 0;
      end();
      if (!e.reopenable) break;
      s.phase = Phase::waiting;
      s.tries = tries;
      act.push_back(Action::after(Timer::next, ms(pause(tries))));
      break;
    }
    case K::checkFailed:
    case K::checkPassed:
      if (s.phase != Phase::checking) break;
      // The person started using the setup page while the check ran: its answer is dropped and
      // the tries resume after the quiet.
      if (s.quiet) {
        s.phase = Phase::held;
        break;
      }
      if (e.kind == K::checkPassed) {
        // Should the reopened page fail after all, this try counts as failed.
        const unsigned tries = s.tries + 1;
        s = idle(s);
        s.phase = Phase::reopening;
        s.tries = tries;
        act.push_back(Action::reopen());
        break;
      }
      ++s.tries;
      if (std::exchange(s.soon, false)) {
        tryNow();
      } else {
        s.phase = Phase::waiting;
        act.push_back(Action::after(Timer::next, ms(pause(s.tries))));
      }
      break;
    case K::network: {
      const bool back = e.available && !s.networkUp;
      s.networkUp = e.available;
      if (!back || !inRound || s.quiet) break;
      if (s.lastNetworkTry && e.now - *s.lastNetworkTry < networkTryEvery) break;  // the schedule goes on
      s.lastNetworkTry = e.now;
      // The pause was for a register or a network that was away; the network is here again.
      if (s.phase == Phase::checking) {
        s.soon = true;
        break;
      }
      act.push_back(Action::cancel(Timer::next));
      tryNow();
      break;
    }
    case K::input:
      if (!inRound) break;
      // Every key, click or touch starts the quiet time afresh; no try goes out until it is over.
      if (s.phase == Phase::waiting) {
        act.push_back(Action::cancel(Timer::next));
        s.phase = Phase::held;
      }
      s.quiet = true;
      act.push_back(Action::after(Timer::quiet, quietMs));
      break;
    case K::choice:
      end();
      break;
    case K::navigation:
      // Any navigation ends the round, but the reopening's own, after which the page settles.
      if (s.phase == Phase::reopening) {
        s.phase = Phase::settling;
        act.push_back(Action::after(Timer::settle, settleMs));
      } else {
        end();
      }
      break;
    case K::timer:
      switch (e.timer) {
        case Timer::next:
          if (s.phase == Phase::waiting) tryNow();
          break;
        case Timer::quiet:
          if (!s.quiet) break;
          s.quiet = false;
          if (s.phase == Phase::held) tryNow();  // a check still under way goes on
          break;
        case Timer::settle:
          if (s.phase == Phase::settling) s = idle(s);
          break;
      }
      break;
  }
  return {s, std::move(act)};
}

Reconnect::Reconnect(host::Host& host, Check check, std::function<void(const std::string&)> open)
    : host_(host), check_(std::move(check)), open_(std::move(open)), self_(std::make_shared<Reconnect*>(this)) {}

void Reconnect::failedLoad(const std::optional<std::string>& saved) {
  // Only a saved address can be reopened; one that forms no URL never will be.
  const bool reopenable = saved && T::target(*saved);
  if (reopenable) address_ = *saved;
  on(Event::failedLoad(reopenable));
}

void Reconnect::navigated() { on(Event::navigation()); }

void Reconnect::choice() { on(Event::choice()); }

void Reconnect::network(bool available, Clock::time_point now) { on(Event::network(available, now)); }

void Reconnect::input() { on(Event::input()); }

void Reconnect::on(const Event& event) {
  Step next = step(state_, event);
  // The state first: an action may bring the next event at once (reopening navigates).
  state_ = next.state;
  for (const Action& a : next.actions) take(a);
}

void Reconnect::take(const Action& a) {
  unsigned& timer = timers_[static_cast<int>(a.timer)];
  switch (a.what) {
    case Action::Do::end:
      for (unsigned& t : timers_)
        if (t) host_.cancel(std::exchange(t, 0));
      ++round_;
      break;
    case Action::Do::after: {
      if (timer) host_.cancel(timer);
      std::weak_ptr<Reconnect*> self = self_;
      timer = host_.after(a.ms, [self, which = a.timer] {
        if (auto r = self.lock()) {
          (*r)->timers_[static_cast<int>(which)] = 0;
          (*r)->on(Event::ran(which));
        }
      });
      break;
    }
    case Action::Do::cancel:
      if (timer) host_.cancel(std::exchange(timer, 0));
      break;
    case Action::Do::check: {
      std::weak_ptr<Reconnect*> self = self_;
      check_(address_, [self, round = round_](std::optional<std::string> problem) {
        auto r = self.lock();
        if (!r || (*r)->round_ != round) return;  // the round ended meanwhile
        (*r)->on(problem ? Event::checkFailed() : Event::checkPassed());
      });
      break;
    }
    case Action::Do::reopen: {
      // Opened as a successful connect opens it, without saving it again; nothing is logged
      // for the tries that failed, so a register that stays away does not fill the log.
      const std::string address = address_;
      T::log(reopenedLine + address);
      open_(address);
      break;
    }
  }
}
