// The main context's one-shot timer, run by the real GLib main loop: it runs once, a reset or a
// restart drops the pending run, the object's end removes it, and a throwing function stays inside.
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/timer.h"

namespace {

// Turns the default main context until marker has run; marker is started after what is under
// test, with the same or a later due time, so what was due has run by then too.
void runUntil(const T::Timer& marker) {
  while (marker.pending()) g_main_context_iteration(nullptr, TRUE);
}

TEST(Timer, RunsOnceAndWhatStopsIt) {
  struct Row {
    const char* what;
    const char* steps;  // s: start, S: start in seconds, r: reset, R: start again, d: drop the object
    std::string want;   // which functions ran, in order
  } rows[] = {
      {"started", "s", "a"},
      {"started in seconds", "S", "a"},
      {"reset before it is due", "sr", ""},
      {"started again: the later function alone", "sR", "b"},
      {"the object ends first", "sd", ""},
      {"reset with nothing pending", "r", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string ran;
    auto timer = std::make_unique<T::Timer>();
    for (const char* s = row.steps; *s; ++s) {
      if (*s == 's') timer->start(0, [&] { ran += 'a'; });
      if (*s == 'S') timer->startSeconds(0, [&] { ran += 'a'; });
      if (*s == 'r') timer->reset();
      if (*s == 'R') timer->start(0, [&] { ran += 'b'; });
      if (*s == 'd') timer.reset();
    }
    EXPECT_EQ(ran, "") << "never inside the call";
    T::Timer marker;
    marker.startSeconds(0, [] {});
    runUntil(marker);
    T::Timer last;
    last.start(0, [] {});
    runUntil(last);
    EXPECT_EQ(ran, row.want);
    if (timer) {
      EXPECT_FALSE(timer->pending());
    }
  }
}

TEST(Timer, AThrowingFunctionLosesOnlyItsRun) {
  T::Timer timer;
  timer.start(0, [] { throw std::runtime_error("lost"); });
  T::Timer marker;
  marker.start(0, [] {});
  runUntil(marker);
  EXPECT_FALSE(timer.pending());
  bool again = false;
  timer.start(0, [&] { again = true; });
  runUntil(timer);
  EXPECT_TRUE(again);
}

}  // namespace
