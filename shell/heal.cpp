// Reconnecting by itself: while the setup page stands in for a saved address that failed to
// load, the address is checked again in the background, and the first check that passes opens
// its start page. The user's own choices (a connect, the settings entry, another page) end it.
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
  if (!heal_.on || heal_.checking) return;
  heal_.checking = true;
  std::weak_ptr<Term*> self = self_;
  deps_.check(heal_.address, [self, round = heal_.round](std::optional<std::string> problem) {
    auto t = self.lock();
    if (!t) return;
    Term& term = **t;
    Heal& heal = term.heal_;
    if (!heal.on || heal.round != round) return;  // the user chose something else meanwhile
    heal.checking = false;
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
  if (!back || !heal_.on) return;
  // The pause was for a register or a network that was away; the network is here again.
  if (heal_.checking) {
    heal_.soon = true;
    return;
  }
  if (heal_.timer) host_.cancel(std::exchange(heal_.timer, 0));
  healTry();
}
