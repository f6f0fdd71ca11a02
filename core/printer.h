#pragma once
// The printer a kiosk prints to without asking: one CUPS queue name in the data folder's
// printer file, written by lumavesta-tool (install --kiosk --printer, printer) and read by the
// terminal at each print, so a change takes effect without a restart. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace printer {

inline constexpr char fileName[] = "printer.txt";

// A queue name as CUPS makes them: 1 to 127 printable ASCII characters, none of the ones
// lpadmin refuses (blank, / \ ? ' " #). GTK's own "Print to File" and every name with a blank
// fail here, so a hand-edited file can never name the file printer.
inline bool nameOk(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::string_view("/\\?'\"#").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// The queue a printer file names (its text, one name and at most a line end); absent when the
// file holds no name or a text that is not one.
inline std::optional<std::string> chosen(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!nameOk(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace printer
