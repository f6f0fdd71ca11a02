// The "Görünüm" menu's entries that concern the page: reload, zoom and the on-screen keyboard.
// The zoom level and the keyboard's on or off are each kept in a small file of their own in the
// data folder and apply to every page from the next start.
#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/files.h"
#include "shell/term.h"

namespace {

constexpr int actualSize = 100;

}  // namespace

int Term::zoomStep(int percent, int step) {
  if (step == 0) return actualSize;
  if (step > 0) {
    auto next = std::upper_bound(std::begin(zoomLevels), std::end(zoomLevels), percent);
    return next == std::end(zoomLevels) ? percent : *next;
  }
  auto next = std::lower_bound(std::begin(zoomLevels), std::end(zoomLevels), percent);
  return next == std::begin(zoomLevels) ? percent : *std::prev(next);
}

const std::string& Term::zoomFile() {
  static const std::string path = T::dir() + "/zoom.txt";
  return path;
}

int Term::readZoom() {
  // A file longer than any level we write is no level.
  std::string text = T::readSmall(zoomFile(), 64).value_or(std::string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  int percent = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return actualSize;
  // A hand-edited level between two steps is kept as it is; the menu moves on from it.
  if (percent < zoomLevels[0] || percent > std::end(zoomLevels)[-1]) return actualSize;
  return percent;
}

void Term::zoom(int step) {
  const int next = zoomStep(zoom_, step);
  if (next == zoom_) return;
  zoom_ = next;
  host_.setZoom(zoom_ / 100.0);
  T::replaceFile(zoomFile(), std::to_string(zoom_));
}

const std::string& Term::keyboardFile() {
  static const std::string path = T::dir() + "/keyboard.txt";
  return path;
}

std::optional<bool> Term::readKeyboard() {
  std::string text = T::readSmall(keyboardFile(), 8).value_or(std::string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

void Term::keyboard(bool on) {
  host_.setKeyboard(on);
  T::replaceFile(keyboardFile(), on ? "1" : "0");
}

void Term::reloadPage() {
  // The setup page is filled again rather than reloaded (the same as after a crash); a round of
  // background checks behind it goes on.
  again();
}
