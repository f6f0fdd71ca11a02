// The installer script: it swaps the bundle once the terminal has ended, starts the new version
// and rolls it back when no report comes.
#include "updater/script.h"

#include <algorithm>

#include "core/files.h"
#include "core/fill.h"
#include "updater/rollback.h"
#include "updater/work.h"

namespace Updater {
namespace {

// One literal word inside the script's double quotes.
std::string quoted(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string script(const std::string& w, const std::string& b, long p, const Plan& plan) {
  const std::string W = quoted(w), B = quoted(b), A = quoted(plan.app), V = quoted(plan.version),
                    D = quoted(plan.data.empty() ? T::dir() : plan.data), pid = std::to_string(p);
  const std::string probes = std::to_string(std::max(plan.reportWait, 1) * 2);  // one each half second
  // The package was extracted and checked before the terminal quit; APP is that checked bundle.
  // The lock keeps a second installer of this user away from the swap until the first one is
  // done; a lock that cannot be had does not stop the update. At no moment is there no bundle at
  // B, a power cut at any step included: the new one is copied next to it (same folder, so same
  // file system) and flushed to disk, and only then do the two trade names in one exchange; the
  // old one is then the backup B.eski. Copy and exchange are the running bundle's own tool's, of
  // the same build as this text, and known to run here (the release may be the one refused).
  // The script's own flags (COPIED, REPORT, BACK, OLD) start unset, whatever the terminal's
  // environment holds, and nothing it starts inherits them. REPORT, the report path, is set only
  // when the new version is in place: it is started with it and given its time to report (the
  // old one, after a failed copy or exchange, gets none); one
  // that ends first or stays silent is ended with everything it started, the old bundle comes
  // back by an exchange too and is started, and V is recorded as refused with the time of the
  // failure. A copy or exchange that fails is recorded the same way, with a note of its own: the
  // same version would otherwise be fetched, announced and tried again at every start. The
  // backup goes only after a good report, the refused bundle once it is out of place. OLD is
  // where the old bundle is: it is renamed to B.eski with -T, so that it never lands inside a
  // B.eski that could not be removed, and stays at B.yeni when that fails; the rollback runs
  // only the tool of a folder the script put there.
  // What the script makes in the data folder is the user's alone; the versions it starts get
  // the mask the terminal had. Each @NAME@ below is filled once with the quoted value above or a
  // name of rollback.h; a value is never read as a slot.
  return text::fill(R"sh(#!/bin/sh
unset COPIED REPORT BACK OLD
U=$(umask); umask 077
APP="@W@/@X@/@A@"
while kill -0 @PID@ 2>/dev/null; do sleep 0.5; done
command exec 9>>"@D@/@LOCK@" && flock 9
rm -rf "@B@.eski" "@B@.yeni"
"@B@/bin/lumavesta-tool" copy "$APP" "@B@.yeni" && COPIED=1
[ -n "$COPIED" ] && "@B@/bin/lumavesta-tool" swap "@B@.yeni" "@B@" && REPORT="@W@/@REPORTFILE@"
[ -n "$REPORT" ] && { mv -T "@B@.yeni" "@B@.eski" && OLD="@B@.eski" || OLD="@B@.yeni"; }
[ -z "$REPORT" ] && rm -rf "@B@.yeni"
[ -z "$REPORT" ] && printf '%s %s\n' "@V@" "$(date +%s)" >> "@D@/@REFUSED@" && printf '%s\n' "@V@" > "@D@/@NOTPLACED@"
(umask $U; @VARIABLE@="$REPORT" exec /usr/bin/setsid "@B@/AppRun" 9>&-) & P=$!
n=0; while [ -n "$REPORT" ] && [ ! -e "$REPORT" ] && [ $n -lt @PROBES@ ] && kill -0 $P 2>/dev/null; do sleep 0.5; n=$((n+1)); done
[ -n "$REPORT" ] && [ ! -e "$REPORT" ] && BACK=1
[ -n "$BACK" ] && { kill -TERM -$P; sleep 2; kill -KILL -$P; wait $P; } 2>/dev/null
[ -n "$BACK" ] && "$OLD/bin/lumavesta-tool" swap "$OLD" "@B@" && rm -rf "$OLD"
[ -n "$BACK" ] && printf '%s %s\n' "@V@" "$(date +%s)" >> "@D@/@REFUSED@" && printf '%s\n' "@V@" > "@D@/@ROLLEDBACK@"
[ -n "$BACK" ] && (umask $U; exec /usr/bin/setsid -f "@B@/AppRun" 9>&-)
[ -n "$REPORT" ] && [ -z "$BACK" ] && rm -rf "$OLD"
rm -rf "@W@")sh",
                    {{"@W@", W},
                     {"@B@", B},
                     {"@X@", extractedFolder},
                     {"@A@", A},
                     {"@V@", V},
                     {"@D@", D},
                     {"@PID@", pid},
                     {"@PROBES@", probes},
                     {"@LOCK@", lockFile},
                     {"@REPORTFILE@", reportFile},
                     {"@VARIABLE@", reportVariable},
                     {"@REFUSED@", refusedFile},
                     {"@ROLLEDBACK@", rolledBackFile},
                     {"@NOTPLACED@", notPlacedFile}});
}

}  // namespace Updater
