// Every page the view is given: a server's page by its URL, the setup page, and the page now
// shown once more. What a page change means for reconnecting is said here, in navigate().
#include "core/address.h"
#include "core/files.h"
#include "shell/term.h"

void Term::navigate(const Page& page) {
  // Any navigation ends a round of reconnecting; the setup page standing in for a page that
  // failed to load starts one (carrying on the pause of a page it had just reopened).
  if (page.failedLoad)
    reconnect_.failedLoad(page.cur);  // the saved address, as unreachable() read it
  else
    reconnect_.navigated();
  if (page.url) {
    setup_.reset();  // from now on no setup page is obeyed or answered
    host_.loadUrl(*page.url, loadTimeout);
  } else {
    fillSetup(page.cur, page.err);
  }
}

void Term::open(const std::string& address) {
  // Only a hand-edited server file holds an address that forms no URL; it is treated like a
  // server that cannot be reached.
  if (auto url = T::target(address))
    load(*url);
  else
    unreachable();
}

void Term::load(const std::string& url) { navigate({url, std::nullopt, std::nullopt}); }

void Term::showSetup(const std::optional<std::string>& cur, const std::optional<std::string>& err) {
  navigate({std::nullopt, cur, err});
}

void Term::unreachable(bool failedLoad) {
  navigate({std::nullopt, T::readServer().value_or(""), std::string(loadFailedText), failedLoad});
}

void Term::again() {
  if (setup_)
    fillSetup(setup_->cur, setup_->err);
  else
    host_.reload(loadTimeout);
}

void Term::fillSetup(const std::optional<std::string>& cur, const std::optional<std::string>& err) {
  // Every showing has a secret of its own: what an earlier page asked is not answered here, and
  // a server page that saw a page being replaced has nothing to post with.
  setup_ = Setup{cur, err, deps_.secret ? deps_.secret() : std::string()};
  host_.loadHtml(fill(setupHtml, js(cur.value_or("")), js(err.value_or("")), T::version(), js(setup_->secret)));
}
