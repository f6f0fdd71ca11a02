#pragma once
// The systemd unit that logs the kiosk user in on the first console into the kiosk session, as
// install --kiosk writes it. Any thread.
#include <string>

#include "tools/install_paths.h"

namespace tool::systemd {

// The program of a systemd unit's command line (ExecStart=), in double quotes so a home folder
// with a space stays one word. systemd replaces %-specifiers there, so % is doubled; it runs the
// path itself without replacing $VARIABLES (those apply to the arguments), so $ stays as it is.
// It refuses to run a program whose path holds a quote, an apostrophe, a backslash or a control
// character, or is not UTF-8: such a path is refused here (std::runtime_error) rather than
// written into a unit that never starts.
std::string unitArg(const std::string& arg);

// The whole unit; refuses a locale or keyboard it cannot hold, and a path systemd cannot start.
std::string kioskUnitText(const paths::Kiosk& k);

}  // namespace tool::systemd
