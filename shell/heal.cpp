// Reconnecting by itself: while the setup page stands in for a saved address that failed to
// load, the address is checked again in the background, and the first check that passes opens
// its start page. The user's own choices (a connect, the settings entry, another page) end it;
// the user's hands on the setup page pause it, so that it never replaces the page under them.
#include <algorithm>
#include <utility>

#include "shell/term.h"

namespace {

constexpr char reopenedLine[] = "kayıtlı adres yeniden açıldı: ";
constexpr std::chrono::seconds firstPause{5};
constexpr std::chrono::seconds longestPause{60};
// A reopened start page may still fail (it has up to its own 60 s time-out): until then a new
// failure carries on with the round's growing pause instead of starting again at 5 s.
constexpr unsigned settleMs = 65'000;
// Input on the setup page holds the tries until this long has passed without any.
constexpr unsigned quietMs = 120'000;
// A network that comes back starts a try at once no more often than this: one that flaps
// several times a second must not check the register several times a second.
constexpr std::chrono::seconds networkTryEvery{5};

}  // namespace

std::chrono::seconds Term::healPause(unsigned tries) {
  std::chrono::seconds pause = firstPause;
  for (unsigned i = 0; i < tries && pause < longestPause; ++i) pause *= 2;
  return std::min(pause, longestPause);
}

void Term::startHeal() {
  // Only a saved address can be reopened; one that forms no URL never will be.
  const auto saved = T::readServer();
  const unsigned tries = heal_.settling ? heal_.tries : 0;
  stopHeal();
  if (!saved || !T::target(*saved)) return;
  heal_.on = true;
  heal_.address = *saved;
  heal_.tries = tries;
  healLater();
}

void Term::stopHeal() {
  if (heal_.timer) host_.cancel(heal_.timer);
  if (heal_.settling) host_.cancel(heal_.settling);
  if (heal_.quiet) host_.cancel(heal_.quiet);
  const unsigned round = heal_.round + 1;
  heal_ = Heal{};
  heal_.round = round;
}

void Term::healLater() {
  std::weak_ptr<Term*> self = self_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(healPause(heal_.tries)).count();
  heal_.timer = host_.after(static_cast<unsigned>(ms), [self] {
    if (auto t = self.lock()) {
      (*t)->heal_.timer = 0;
      (*t)->healTry();
    }
  });
}

void Term::healTry() {
  if (!heal_.on || heal_.checking || heal_.quiet) return;
  heal_.checking = true;
  std::weak_ptr<Term*> self = self_;
  deps_.check(heal_.address, [self, round = heal_.round](std::optional<std::string> problem) {
    auto t = self.lock();
    if (!t) return;
    Term& term = **t;
    Heal& heal = term.heal_;
    if (!heal.on || heal.round != round) return;  // the user chose something else meanwhile
    heal.checking = false;
    // The person started using the setup page while the check ran: its answer waits for the
    // quiet, when the tries resume.
    if (heal.quiet) return;
    if (problem) {
      ++heal.tries;
      if (std::exchange(heal.soon, false))
        term.healTry();
      else
        term.healLater();
      return;
    }
    // Opened as a successful connect opens it, without saving it again; nothing is logged
    // for the tries that failed, so a register that stays away does not fill the log.
    const std::string address = heal.address;
    const unsigned tries = heal.tries;
    T::log(reopenedLine + address);
    term.open(address);  // another page: this round ends here
    term.heal_.tries = tries + 1;  // should the page fail after all, this try counts as failed
    term.heal_.settling = term.host_.after(settleMs, [self] {
      if (auto t2 = self.lock()) {
        (*t2)->heal_.settling = 0;
        (*t2)->heal_.tries = 0;
      }
    });
  });
}

void Term::network(bool available) {
  const bool back = available && !networkUp_;
  networkUp_ = available;
  if (!back || !heal_.on || heal_.quiet) return;
  const auto now = deps_.now();
  if (lastNetworkTry_ && now - *lastNetworkTry_ < networkTryEvery) return;  // the schedule goes on
  lastNetworkTry_ = now;
  // The pause was for a register or a network that was away; the network is here again.
  if (heal_.checking) {
    heal_.soon = true;
    return;
  }
  if (heal_.timer) host_.cancel(std::exchange(heal_.timer, 0));
  healTry();
}

void Term::input() {
  if (!heal_.on || !setup_) return;
  // Every key, click or touch starts the quiet time afresh; no try goes out until it is over.
  if (heal_.timer) host_.cancel(std::exchange(heal_.timer, 0));
  if (heal_.quiet) host_.cancel(heal_.quiet);
  std::weak_ptr<Term*> self = self_;
  heal_.quiet = host_.after(quietMs, [self] {
    if (auto t = self.lock()) {
      (*t)->heal_.quiet = 0;
      (*t)->healTry();
    }
  });
}
