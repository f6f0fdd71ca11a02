#pragma once
// The shell's timers (Host::after and cancel): numbered one-shot timers that die with the host.
//
// Threads: main thread only.
#include <functional>
#include <map>
#include <memory>

#include "shell/host/gobject_holders.h"

namespace host {

class Timers {
 public:
  // fn runs once (through noThrow) on the main context after ms milliseconds, never inside this call.
  unsigned after(unsigned ms, std::function<void()> fn);
  void cancel(unsigned timer);  // one that has run or is unknown is ignored
  // Every later timer runs factor times as long; factor > 0.
  void scale(double factor) { scale_ = factor; }
  void clear() { timers_.clear(); }

 private:
  std::map<unsigned, std::unique_ptr<Timer>> timers_;  // by the number the shell was given
  unsigned last_ = 0;
  double scale_ = 1;
};

}  // namespace host
