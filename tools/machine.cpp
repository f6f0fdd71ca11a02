// What this machine has for a kiosk session (see machine.h).
#include "tools/machine.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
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
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "(none)" : out;
}

}  // namespace

// Reads the rules list by sections. Under "! layout" a line "tr Turkish" adds layout tr; under "!
// variant" a line "f tr: Turkish (F)" adds f to tr's variants. Other sections are read past.
Layouts parseXkbList(std::string_view text) {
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
    // The layout is the second word with its colon cut off. A word without the colon, or a lone
    // ":", adds nothing.
    if (section == "variant" && words >> layout && layout.size() > 1 && layout.back() == ':')
      out.variants[layout.substr(0, layout.size() - 1)].insert(name);
  }
  return out;
}

std::optional<Layouts> xkbLayouts(const std::string& rules) {
  // The first list that can be read wins; the two are not merged. nullopt means neither could be
  // read, which differs from a list without layouts.
  for (const char* list : {"/evdev.lst", "/base.lst"})
    if (auto text = T::readSmall(rules + list, 4 * 1024 * 1024)) return parseXkbList(*text);
  return std::nullopt;
}

// Takes the keyboard apart but does not judge its form; session::check holds those rules. "tr(f)"
// needs layout tr and, under it, variant f.
void checkKeyboard(const std::string& keyboard, const Layouts& have) {
  auto [layout, variant] = session::xkb(keyboard);
  if (!have.layouts.count(layout))
    throw std::runtime_error("--keyboard " + keyboard + ": this machine's XKB has no layout " + layout +
                             "; its layouts: " +
                             joined(std::vector<std::string>(have.layouts.begin(), have.layouts.end())));
  if (variant.empty()) return;
  // Looked up under its own layout, so a variant of the same name belonging to another layout does
  // not count.
  auto v = have.variants.find(layout);
  if (v == have.variants.end() || !v->second.count(variant))
    throw std::runtime_error(
        "--keyboard " + keyboard + ": this machine's XKB has no variant " + variant + " of the layout " + layout +
        "; its variants: " +
        (v == have.variants.end() ? std::string("(none)")
                                  : joined(std::vector<std::string>(v->second.begin(), v->second.end()))));
}

// Brings spellings of the codeset together: "tr_TR.UTF-8" becomes "tr_TR.utf8", and
// "de_DE.ISO-8859-15@euro" becomes "de_DE.iso885915@euro". Language, territory and modifier keep
// their case, and a name without a dot comes back as it is.
std::string normLocale(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name);
  const auto at = name.find('@', dot);
  std::string out(name.substr(0, dot + 1));
  // Takes only what lies between the dot and the "@". In "de_DE.UTF-8@euro" the dot is at 5 and
  // the "@" at 11, so 11 - 5 - 1 = 5 characters, "UTF-8".
  for (char c : name.substr(dot + 1, at == std::string_view::npos ? std::string_view::npos : at - dot - 1))
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (at != std::string_view::npos) out += name.substr(at);
  return out;
}

void checkLocale(const std::string& locale, const std::vector<std::string>& have) {
  // Both sides are normalised, because locale -a commonly lists "utf8" where people type "UTF-8".
  // The codeset still counts: "tr_TR" does not match "tr_TR.utf8".
  const std::string want = normLocale(locale);
  for (const auto& h : have)
    if (normLocale(h) == want) return;
  throw std::runtime_error("--locale " + locale + ": not generated on this machine (dpkg-reconfigure locales); its "
                           "locales: " + joined(have));
}

std::vector<std::string> locales() {
  int status = 0;
  const std::string said = run({"locale", "-a"}, {.check = false, .status = &status});
  if (status != 0) throw std::runtime_error("cannot list this machine's locales (locale -a): " + said);
  std::vector<std::string> out;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> cupsQueues() {
  if (!onPath("lpstat")) throw std::runtime_error("cannot ask CUPS for its printers: lpstat is missing (install cups-client)");
  // lpstat -e lists nothing, and succeeds, when no scheduler answers: asked first.
  const Ran up = spawn({"lpstat", "-r"});
  // Besides the exit status, the text must say that the scheduler is running. The error quotes
  // just the first line of the reply.
  if (up.exit != 0 || up.out.find("is running") == std::string::npos || up.out.find("not running") != std::string::npos)
    throw std::runtime_error("cannot ask CUPS for its printers: " +
                             (up.out.empty() ? "lpstat -r failed" : up.out.substr(0, up.out.find('\n'))) +
                             " (is cups installed and started?)");
  const Ran r = spawn({"lpstat", "-e"});
  // Both streams are joined for the error text and the "No destinations" search; the queue names
  // below come from standard output alone.
  std::string said = r.out + r.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // With no queue at all, lpstat says so and fails; that is an answer, not a failure.
  if (r.exit != 0 && said.find("No destinations") == std::string::npos)
    throw std::runtime_error("cannot ask CUPS for its printers (lpstat -e): " + (said.empty() ? r.error : said));
  std::vector<std::string> out;
  // A failure that gets this far is the "No destinations" case, so the list is empty.
  if (r.exit != 0) return out;
  std::istringstream in(r.out);
  // A line such as "bar/draft" is dropped, while "bar" is kept.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find('/') == std::string::npos) out.push_back(line);  // instances are not queues
  std::sort(out.begin(), out.end());
  return out;
}

// The name's form is checked before queuesOf is called, so a malformed name is refused without
// asking for the queues. Whatever queuesOf throws passes through to the caller.
void checkPrinter(const std::string& name, const std::function<std::vector<std::string>()>& queuesOf) {
  if (!printer::nameOk(name))
    throw std::runtime_error("--printer takes a CUPS printer name (no blanks, no / \\ ? ' \" #), not '" + name + "'");
  const auto queues = queuesOf();
  // The match is exact, including case.
  if (std::find(queues.begin(), queues.end(), name) == queues.end())
    throw std::runtime_error("--printer " + name + ": CUPS has no such printer; this machine's printers: " +
                             joined(queues));
}

}  // namespace tool::machine
