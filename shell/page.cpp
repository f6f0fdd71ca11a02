// Filling the setup page template.
#include <array>
#include <nlohmann/json.hpp>

#include "core/fill.h"
#include "shell/term.h"

namespace {

constexpr std::array<std::string_view, 4> placeholders = {"__CUR__", "__ERR__", "__VER__", "__KEY__"};

}  // namespace

std::string Term::js(std::string_view text) {
  // The compact writing of a one-text array without its brackets is the text's literal.
  std::string out = nlohmann::json::array({std::string(text)})
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out = out.substr(1, out.size() - 2);
  // JSON needs neither escape; the HTML tokenizer does. "</" would end the script element and
  // "<!--" followed by "<script" would keep it from ever ending. Outside string literals JSON
  // has no "/" or "<", and no escape sequence contains either, so a plain replacement is exact.
  std::string safe;
  safe.reserve(out.size());
  for (char c : out) {
    if (c == '/')
      safe += "\\/";
    else if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  return safe;
}

std::string Term::fill(std::string_view page, std::string_view cur, std::string_view err, std::string_view ver,
                       std::string_view key) {
  return text::fill(page, {{placeholders[0], cur}, {placeholders[1], err}, {placeholders[2], ver}, {placeholders[3], key}});
}
