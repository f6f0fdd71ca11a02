// The kiosk session's systemd unit (see kiosk_unit.h).
#include "tools/kiosk_unit.h"

#include <glib.h>

#include <stdexcept>
#include <string>

#include "tools/install_paths.h"
#include "tools/kiosk_session.h"

namespace tool::systemd {

std::string unitArg(const std::string& arg) {
  bool unsafe = !g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr);
  for (unsigned char c : arg) unsafe |= c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'';
  if (unsafe)
    throw std::runtime_error("systemd cannot start a program whose path holds a quote, an apostrophe, a backslash, a "
                             "line break or other control character, or is not UTF-8: " + arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

namespace {

// The language and keyboard lines of the unit. The locale goes under a name of the session's
// own: the login's PAM session sets LANG from /etc/default/locale over the unit's, and the
// kiosk launcher makes LANG of it. Refuses a locale or keyboard the unit cannot hold.
std::string sessionEnvironment(const paths::Kiosk& k) {
  session::check(k.locale, k.keyboard);
  auto [layout, variant] = session::xkb(k.keyboard);
  std::string out = "Environment=LUMAVESTA_LOCALE=" + k.locale + "\n"
                    "Environment=XKB_DEFAULT_LAYOUT=" + layout + "\n";
  if (!variant.empty()) out += "Environment=XKB_DEFAULT_VARIANT=" + variant + "\n";
  return out;
}

}  // namespace

std::string kioskUnitText(const paths::Kiosk& k) {
  return "[Unit]\n"
         "Description=Lumavesta kiosk session on the first console\n"
         "After=systemd-user-sessions.service plymouth-quit-wait.service getty@tty1.service\n"
         "Conflicts=getty@tty1.service\n"
         "\n"
         "[Service]\n"
         "User=" + k.user + "\n"
         "PAMName=login\n"
         "TTYPath=/dev/tty1\n"
         "TTYReset=yes\n"
         "TTYVHangup=yes\n"
         "TTYVTDisallocate=yes\n"
         "StandardInput=tty-fail\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "UtmpIdentifier=tty1\n"
         "UtmpMode=user\n"
         "Environment=XDG_SESSION_TYPE=wayland\n" + sessionEnvironment(k) +
         "ExecStart=" + unitArg(paths::kioskLauncher(k)) + "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace tool::systemd
