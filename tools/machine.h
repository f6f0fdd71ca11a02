#pragma once
// What this machine has for a kiosk session: the keyboard layouts XKB knows (cage builds its
// keymap from them; an unknown one leaves the session with no keyboard at all), the generated
// locales, and the printers CUPS serves. Install and the printer command refuse a name the
// machine does not have, listing the ones it has. The readers run programs or read files; the
// rules are pure. Any thread.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/printer.h"
#include "tools/kiosk_session.h"
#include "tools/run.h"

namespace tool::machine {

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "(none)" : out;
}

// ---- keyboard layouts ----

struct Layouts {
  std::set<std::string> layouts;
  std::map<std::string, std::set<std::string>> variants;  // by layout
};

// Pure. The layouts and variants of an XKB rules list (evdev.lst): "! layout" lines name a
// layout each, "! variant" lines a variant and, before the colon of its description, its layout.
inline Layouts parseXkbList(std::string_view text) {
  Layouts out;
  std::istringstream in{std::string(text)};
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("! ", 0) == 0) {
      section = line.substr(2);
      continue;
    }
    std::istringstream words(line);
    std::string name, layout;
    if (!(words >> name)) continue;
    if (section == "layout") out.layouts.insert(name);
    if (section == "variant" && words >> layout && layout.size() > 1 && layout.back() == ':')
      out.variants[layout.substr(0, layout.size() - 1)].insert(name);
  }
  return out;
}

// The machine's XKB rules list, as cage's libxkbcommon reads them; absent when it has none.
inline std::optional<Layouts> xkbLayouts(const std::string& rules = "/usr/share/X11/xkb/rules") {
  for (const char* list : {"/evdev.lst", "/base.lst"})
    if (auto text = T::readSmall(rules + list, 4 * 1024 * 1024)) return parseXkbList(*text);
  return std::nullopt;
}

// Pure. Refuses a keyboard ("tr", "tr(f)") whose layout or variant the machine does not have.
inline void checkKeyboard(const std::string& keyboard, const Layouts& have) {
  auto [layout, variant] = session::xkb(keyboard);
  if (!have.layouts.count(layout))
    throw std::runtime_error("--keyboard " + keyboard + ": this machine's XKB has no layout " + layout +
                             "; its layouts: " +
                             joined(std::vector<std::string>(have.layouts.begin(), have.layouts.end())));
  if (variant.empty()) return;
  auto v = have.variants.find(layout);
  if (v == have.variants.end() || !v->second.count(variant))
    throw std::runtime_error(
        "--keyboard " + keyboard + ": this machine's XKB has no variant " + variant + " of the layout " + layout +
        "; its variants: " +
        (v == have.variants.end() ? std::string("(none)")
                                  : joined(std::vector<std::string>(v->second.begin(), v->second.end()))));
}

// ---- locales ----

// Pure. A locale name as the C library compares them: the code set in lower case without its
// marks ("tr_TR.UTF-8" and "tr_TR.utf8" are one locale).
inline std::string normLocale(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name);
  const auto at = name.find('@', dot);
  std::string out(name.substr(0, dot + 1));
  for (char c : name.substr(dot + 1, at == std::string_view::npos ? std::string_view::npos : at - dot - 1))
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (at != std::string_view::npos) out += name.substr(at);
  return out;
}

// Pure. Refuses a locale that is not among the generated ones.
inline void checkLocale(const std::string& locale, const std::vector<std::string>& have) {
  const std::string want = normLocale(locale);
  for (const auto& h : have)
    if (normLocale(h) == want) return;
  throw std::runtime_error("--locale " + locale + ": not generated on this machine (dpkg-reconfigure locales); its "
                           "locales: " + joined(have));
}

// The machine's generated locales (locale -a).
inline std::vector<std::string> locales() {
  int status = 0;
  const std::string said = run({"locale", "-a"}, {.check = false, .status = &status});
  if (status != 0) throw std::runtime_error("cannot list this machine's locales (locale -a): " + said);
  std::vector<std::string> out;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// ---- printers ----

// The queues the machine's CUPS serves (lpstat -e, which asks the server CUPS_SERVER names
// when set); throws when CUPS cannot be asked.
inline std::vector<std::string> cupsQueues() {
  if (!onPath("lpstat")) throw std::runtime_error("cannot ask CUPS for its printers: lpstat is missing (install cups-client)");
  // lpstat -e lists nothing, and succeeds, when no scheduler answers: asked first.
  const Ran up = spawn({"lpstat", "-r"});
  if (up.exit != 0 || up.out.find("is running") == std::string::npos || up.out.find("not running") != std::string::npos)
    throw std::runtime_error("cannot ask CUPS for its printers: " +
                             (up.out.empty() ? "lpstat -r failed" : up.out.substr(0, up.out.find('\n'))) +
                             " (is cups installed and started?)");
  const Ran r = spawn({"lpstat", "-e"});
  std::string said = r.out + r.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // With no queue at all, lpstat says so and fails; that is an answer, not a failure.
  if (r.exit != 0 && said.find("No destinations") == std::string::npos)
    throw std::runtime_error("cannot ask CUPS for its printers (lpstat -e): " + (said.empty() ? r.error : said));
  std::vector<std::string> out;
  if (r.exit != 0) return out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find('/') == std::string::npos) out.push_back(line);  // instances are not queues
  std::sort(out.begin(), out.end());
  return out;
}

// Refuses a printer that is not one of the queues (CUPS is asked only for a name that could be one).
inline void checkPrinter(const std::string& name,
                         const std::function<std::vector<std::string>()>& queuesOf = cupsQueues) {
  if (!printer::nameOk(name))
    throw std::runtime_error("--printer takes a CUPS printer name (no blanks, no / \\ ? ' \" #), not '" + name + "'");
  const auto queues = queuesOf();
  if (std::find(queues.begin(), queues.end(), name) == queues.end())
    throw std::runtime_error("--printer " + name + ": CUPS has no such printer; this machine's printers: " +
                             joined(queues));
}

}  // namespace tool::machine
