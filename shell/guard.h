#pragma once
// The shell's rules about what it trusts, and its crash policy, as small pure functions: which
// page message is obeyed, which reply may still reach the page, which new-window address is
// opened, and when a crashing page is no longer reloaded. Term calls them where it acts.
//
// Threads: any; the functions keep no state, a CrashLimit belongs to its one user.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

// A fresh secret for one showing of the setup page: 32 hex digits from the system's random
// source. Empty when the system has none, which makes a page that nothing can be obeyed from.
std::string freshSecret();

// The server's pages run in the same view and can post to the same handler, at any moment
// (while a new page is being requested, the old one still runs). Only a message carrying the
// secret of the setup page the shell showed last, and has not replaced since, is obeyed; an
// empty secret obeys nothing. pageSecret is empty when no setup page is shown.
bool obeyed(std::string_view pageSecret, std::string_view messageSecret);

// Who asked for a search or a check: the secret of the setup page it came from, and how many
// documents the view had committed when the request arrived.
struct Asker {
  std::string secret;
  std::uint64_t commits = 0;
};
// A reply goes only to the page that asked: it is still the setup page shown, and the view has
// committed no other document since. Otherwise the answer is dropped, so a server page never
// receives a register list or an error text.
bool answerable(std::string_view pageSecret, std::uint64_t commits, const Asker& asker);

// A new-window request is opened in the view only for an http or https address, or a blob:
// address that a web page made (blob:http://… or blob:https://…); javascript:, data:, file:,
// about: and every other scheme are ignored.
bool opensInView(std::string_view url);

// The content process of one page crashing again and again: the third crash within 60 s of
// the same page stops the reloading. A crash of another page starts the count afresh.
class CrashLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int most = 3;
  static constexpr Clock::duration within = std::chrono::seconds(60);

  // Counts a crash of page at now; true while the page may be loaded again.
  bool allow(std::string_view page, Clock::time_point now);

 private:
  std::string page_;
  std::vector<Clock::time_point> times_;
};

}  // namespace guard
