#include "shell/host/timers.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace host {

unsigned Timers::after(unsigned ms, std::function<void()> fn) {
  const unsigned id = ++last_;
  auto timer = std::make_unique<Timer>();
  if (scale_ != 1) ms = static_cast<unsigned>(std::min(ms * scale_ + 0.5, double(UINT_MAX)));
  timer->start(ms, [this, id, fn = std::move(fn)] {
    // Forgotten before it runs, so that fn may start or cancel timers of its own.
    auto done = timers_.extract(id);
    fn();
  });
  timers_.emplace(id, std::move(timer));
  return id;
}

void Timers::cancel(unsigned timer) { timers_.erase(timer); }

}  // namespace host
