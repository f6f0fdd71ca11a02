#!/usr/bin/env bash
# The kiosk session end to end: the bundle's kiosk launcher under headless cage, as an
# unprivileged user, inside the test network (scripts/netns runs this script as root). The
# terminal fills the output; it comes back after Ctrl+Q (the quit action, activated over D-Bus as
# the menu's accelerator activates it) and after a kill; updates installed by the updater's own
# installer script come up inside the session, or are rolled back there, with no second terminal
# beside them. The session runs in Turkish with the Turkish keyboard: the terminal and cage have
# the locale and the layout, and the terminal has loaded the locale (a Turkish locale made for this
# test alone, as the runtime package generates it on a shop's machine).
#
# usage: kiosk_test.sh CMAKE BUILD_DIR SHOTS_DIR TOOL STANDIN WORK_PREFIX SCRIPT
# (the last two: the names of an update's work folder and installer script, as the updater
# gives them)
set -uo pipefail
cmake=$1 build=$2 shots=$3 tool=$4 standin=$5 work_prefix=$6 script_name=$7
user=nobody
uid=$(id -u $user) gid=$(id -g $user)
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }

# A picture left by an earlier run must not pass for this one's.
mkdir -p "$shots"
rm -f "$shots/kiosk.png"
began=$(date +%s)

work=$(mktemp -d /tmp/lv-kiosk.XXXXXX)
chmod 0755 "$work"
bundle=$work/home/.local/opt/Lumavesta.app
mkdir -p "$work/home/.local/opt" "$work/run"
"$cmake" --install "$build" --prefix "$bundle" >/dev/null || { echo "cannot install the bundle"; exit 1; }
# A test publisher's update key, and the updater's install step beside the terminal (see below).
keys=$work/keys
"$tool" keygen "$keys" >/dev/null || { echo "cannot make an update key"; exit 1; }
cp "$keys/update.pub" "$bundle/Resources/update.pub"
cp "$standin" "$bundle/bin/lumavesta-standin"
chown -R "$uid:$gid" "$work/home" "$work/run"
chmod 0700 "$work/run"
locales=$work/locale
mkdir -p "$locales"
localedef -i tr_TR -f UTF-8 "$locales/tr_TR.UTF-8" 2>/dev/null
[ -f "$locales/tr_TR.UTF-8/LC_CTYPE" ] || { echo "cannot make the tr_TR.UTF-8 locale (package locales)"; exit 1; }
chmod -R a+rX "$locales"
log=$work/home/.local/share/Lumavesta/garson-log.txt

# A sanitizer build's settings (its suppressions among them) reach the session's programs as they
# reach every other test's.
sanitizer=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS GDK_DEBUG; do
  [ -n "${!v:-}" ] && sanitizer+=("$v=${!v}")
done

as_user() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" "${sanitizer[@]}" "$@"
}

session=
cleanup() {
  [ -n "$session" ] && kill -TERM -- "-$session" 2>/dev/null
  sleep 1
  [ -n "$session" ] && kill -KILL -- "-$session" 2>/dev/null
  for pid in $(terminals); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

setsid bash -c 'exec "$@" >"'"$work"'/session.log" 2>&1' session \
  setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  LOCPATH="$locales" LANG=C LC_ALL=C LANGUAGE=en "${sanitizer[@]}" dbus-run-session -- "$bundle/kiosk" &
session=$!

starts() { grep -c ' başlıyor$' "$log" 2>/dev/null || echo 0; }
terminals() { pgrep -u "$uid" -xf "$bundle/bin/lumavesta" | sort; }  # this session's only
# Waits until the log has n start lines and one terminal runs; prints its pid.
wait_for() {
  local n=$1 pids
  for _ in $(seq 240); do
    pids=$(terminals)
    if [ "$(starts)" -ge "$n" ] && [ "$(echo "$pids" | grep -c .)" -eq 1 ]; then
      echo "$pids"
      return 0
    fi
    sleep 0.5
  done
  return 1
}
# The quit action of the running terminal, over its own session bus.
quit() {
  local pid=$1 bus
  bus=$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^DBUS_SESSION_BUS_ADDRESS=' | cut -d= -f2-)
  as_user DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest app.lumavesta.Terminal \
    --object-path /app/lumavesta/Terminal --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null
}

first=$(wait_for 1) || { cat "$work/session.log"; echo "FAIL: no terminal in the kiosk session"; exit 1; }
ok "terminal $first runs in the session"
# Whatever the login left (LANG=C, LC_ALL, LANGUAGE here), the session's own: Turkish, Turkish Q.
environ_of() { tr '\0' '\n' <"/proc/$1/environ"; }
# cage runs the session loop, which runs the terminal (AppRun execs it).
loop=$(ps -o ppid= -p "$first" | tr -d ' ')
cage=$(ps -o ppid= -p "$loop" | tr -d ' ')
[ "$(cat "/proc/$cage/comm" 2>/dev/null)" = cage ] || fail "no cage above the terminal: $(ps -o pid,ppid,comm -u "$uid")"
for who in "terminal $first" "cage $cage"; do
  pid=${who#* }
  env_now=$(environ_of "$pid" | grep -E '^(LANG|LC_ALL|LANGUAGE|XKB_DEFAULT_LAYOUT|XKB_DEFAULT_VARIANT)=' | sort | tr '\n' ' ')
  [ "$env_now" = "LANG=tr_TR.UTF-8 XKB_DEFAULT_LAYOUT=tr " ] && ok "${who% *}: $env_now" || fail "${who% *}: '$env_now'"
done
grep -q "$locales/tr_TR.UTF-8/LC_" "/proc/$first/maps" && ok "the terminal runs in the tr_TR.UTF-8 locale" ||
  fail "the terminal has not loaded the Turkish locale"
grep -q 'is not generated' "$work/session.log" && fail "the session says: $(grep 'is not generated' "$work/session.log")"
mkdir -p "$shots"
# The picture is of the whole output, taken in this run: an older one never stands in for it.
# Headless cage shows black for a window that covers its whole output (it tries to hand that
# buffer to the output directly, which its headless backend refuses), as the kiosk's window
# does; what that window looks like is judged under headless weston (kiosk_window_test.sh).
rm -f "$shots/kiosk.png"
pic=$work/run/kiosk.png
for _ in $(seq 10); do
  rm -f "$pic"
  as_user WAYLAND_DISPLAY=wayland-0 grim "$pic" || { fail "grim took no picture"; break; }
  cp "$pic" "$shots/kiosk.png"
  [ "$(convert "$pic" -format '%[fx:mean>0.02]' info:)" = 1 ] && break
  sleep 1
done
if [ -f "$shots/kiosk.png" ] && [ "$(stat -c %Y "$shots/kiosk.png")" -ge "$began" ]; then
  size=$(identify -format '%wx%h' "$shots/kiosk.png")
  [ "$size" = 1280x720 ] && ok "a picture of the whole output, $size: $shots/kiosk.png" || fail "picture of $size"
else
  fail "no picture of the session"
fi

quit "$first"
second=$(wait_for 2) && [ "$second" != "$first" ] && ok "back after Ctrl+Q: $second" || fail "no terminal after Ctrl+Q"

kill -KILL "$second"
third=$(wait_for 3) && [ "$third" != "$second" ] && ok "back after a kill: $third" || fail "no terminal after a kill"

# Updates as the terminal installs them: the updater's own install step (the stand-in terminal of
# the installation tests, in the bundle's bin/ so that the bundle it replaces is this one) with
# the running terminal's whole environment, the update key of a test publisher, and a signed
# package. The installer script is the updater's, in the work folder the updater makes: the
# session's loop must recognise it, and its report and rollback decide which version runs.
# A release of version $2 in folder $1, as the update package holds it; with "silent" its AppRun
# starts nothing and never reports.
release() {
  local dir=$1 version=$2 how=${3:-}
  "$cmake" --install "$build" --prefix "$dir/Lumavesta.app" >/dev/null
  printf '{"CFBundleShortVersionString": "%s"}\n' "$version" >"$dir/Lumavesta.app/Info.json"
  cp "$keys/update.pub" "$dir/Lumavesta.app/Resources/update.pub"
  cp "$standin" "$dir/Lumavesta.app/bin/lumavesta-standin"
  [ "$how" = silent ] && printf '#!/bin/sh\nexec sleep 600\n' >"$dir/Lumavesta.app/AppRun"
  (cd "$dir" && zip -qry paket.zip Lumavesta.app)
  chown -R "$uid:$gid" "$dir"
}
# Text $1 as a pattern that matches only itself.
literal() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
# Installs the package of folder $1 as version $2 from inside terminal $3's session; the stand-in
# stays until the terminal has quit, as the real one would still be running. Waits for the
# installer to end. $4: the seconds the installer waits for the new version's report.
update() {
  local dir=$1 version=$2 terminal=$3 report=$4 sig env standin_pid
  sig=$("$tool" sign --key "$keys/update.key" "$dir/paket.zip" | head -1)
  mapfile -d '' env <"/proc/$terminal/environ"
  rm -f "$work/hold" && mkfifo "$work/hold"
  setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i "${env[@]}" LV_TEST_UPDATE_REPORT="$report" \
    "$bundle/bin/lumavesta-standin" "$version" "$dir/paket.zip" "$sig" <"$work/hold" >>"$work/standin.log" 2>&1 &
  standin_pid=$!
  exec 8>"$work/hold"
  for _ in $(seq 60); do
    grep -q "\] güncelleme $version kuruluyor\$" "$log" && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.5
  done
  installers=$(pgrep -u "$uid" -f "^/bin/sh /tmp/$(literal "$work_prefix")[^ ]*/$(literal "$script_name")\$")
  [ -n "$installers" ] && ok "the updater's installer waits: $(tr '\0' ' ' <"/proc/${installers%%$'\n'*}/cmdline")" ||
    fail "no installer of the updater runs (standin: $(cat "$work/standin.log"))"
  quit "$terminal"
  # Gone before the stand-in lets the installer go on, as the real terminal is before its
  # installer swaps: a new version that found the old one still on the session bus would only
  # hand itself over to it and end.
  for _ in $(seq 60); do kill -0 "$terminal" 2>/dev/null || break; sleep 0.5; done
  sleep 3
  [ -z "$(terminals)" ] && ok "the session starts no terminal while the installer waits" ||
    fail "a terminal beside the waiting installer: $(terminals | tr '\n' ' ')"
  exec 8>&-
  wait "$standin_pid"
  for _ in $(seq 300); do
    pgrep -u "$uid" -f "/$(literal "$work_prefix")[^ ]*/$(literal "$script_name")\$" >/dev/null || return 0
    sleep 0.5
  done
  fail "the installer did not end"
}
# The terminal runs in the session, and no second one beside it.
inside() {
  local pid=$1 display kiosk
  display=$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^WAYLAND_DISPLAY=' | cut -d= -f2)
  kiosk=$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^LUMAVESTA_KIOSK=' | cut -d= -f2)
  [ "$display" = wayland-0 ] && [ -S "$work/run/$display" ] && [ "$kiosk" = 1 ] &&
    ok "inside the session (WAYLAND_DISPLAY=$display, LUMAVESTA_KIOSK=$kiosk)" ||
    fail "terminal $pid is not in the session: '$display' '$kiosk'"
  sleep 6
  [ "$(terminals | grep -c .)" -eq 1 ] && ok "one terminal, not a second one from the loop" ||
    fail "terminals: $(terminals | tr '\n' ' ')"
}

# A good update: the new version reports that it is up and the old bundle goes.
# The new version reports once it has stayed up 30 s after its first page: the installer waits
# as long as it does in a shop (90 s), which a slow start (a sanitizer build) needs too.
release "$work/new" 9.9.9
update "$work/new" 9.9.9 "$third" 90
if updated=$(wait_for 4); then
  grep -q '\] Lumavesta 9.9.9 başlıyor$' "$log" && ok "the update came up: $(grep ' başlıyor$' "$log" | tail -1)" ||
    fail "the new version did not start"
  inside "$updated"
  [ ! -e "$bundle.eski" ] && grep -q '"9.9.9"' "$bundle/Info.json" && ok "the bundle is 9.9.9, no backup left" ||
    fail "after the update: $(ls -d "$bundle"* | tr '\n' ' ')"
else
  fail "no terminal after the update"
fi

# An update whose version never reports: the installer ends it, puts 9.9.9 back and starts it,
# in the session, and records the version as refused.
# It never reports, however long the installer waits: a short wait shows the same.
release "$work/silent" 9.9.10 silent
update "$work/silent" 9.9.10 "$updated" 20
if back=$(wait_for 5); then
  [ "$(grep ' başlıyor$' "$log" | tail -1 | sed 's/.*\] //')" = "Lumavesta 9.9.9 başlıyor" ] &&
    grep -q '"9.9.9"' "$bundle/Info.json" && [ ! -e "$bundle.eski" ] &&
    ok "rolled back to 9.9.9: $(grep -E 'geri|başlıyor$' "$log" | tail -2 | tr '\n' ' ')" ||
    fail "no rollback to 9.9.9: $(tail -3 "$log" | tr '\n' ' ')"
  grep -q '^9\.9\.10 ' "$work/home/.local/share/Lumavesta/reddedilen-surumler.txt" && ok "9.9.10 is refused" ||
    fail "9.9.10 is not recorded as refused"
  inside "$back"
  [ -z "$(pgrep -u "$uid" -f 'sleep 600')" ] && ok "the silent version was ended" || fail "the silent version still runs"
else
  fail "no terminal after the rollback"
fi

# The register changed from a shell, as over ssh, without touching the kiosk: connect checks the
# address with a register that answers and saves it; the next terminal of the session opens it.
port=18095
# The register stand-in runs as root, so from the build (root's), never from the kiosk user's bundle.
"$tool" kasa-sim --no-udp --http-port $port --bind 127.0.0.1 >"$work/kasa.log" 2>&1 &
kasa=$!
sleep 1
said=$(as_user "$bundle/bin/lumavesta-tool" connect 127.0.0.1:$port 2>&1) && ok "connect: $said" || fail "connect: $said"
[ "$(cat "$work/home/.local/share/Lumavesta/server.txt" 2>/dev/null)" = 127.0.0.1:$port ] || fail "no saved address"
bad=$(as_user "$bundle/bin/lumavesta-tool" connect 127.0.0.1:1 2>&1) && fail "connect saved a dead address: $bad" ||
  ok "a dead address is refused: $(echo "$bad" | head -1)"
before=$(starts)
kill -KILL "$(terminals)"
if wait_for $((before + 1)) >/dev/null; then
  for _ in $(seq 60); do grep -q "\] kayıtlı adres: 127.0.0.1:$port\$" "$log" && break; sleep 0.5; done
  grep -q "\] kayıtlı adres: 127.0.0.1:$port\$" "$log" && ok "the next terminal opened it: $(grep 'kayıtlı adres: ' "$log" | tail -1)" ||
    fail "the next terminal did not open it: $(tail -3 "$log")"
else
  fail "no terminal after connect"
fi
kill "$kasa" 2>/dev/null
echo "start lines: $(starts)"

# What the terminal wrote in the home, and uninstall --purge (as the user, the session ended)
# leaving nothing of it.
kill -TERM -- "-$session" 2>/dev/null
for _ in $(seq 20); do [ -z "$(terminals)" ] && break; sleep 0.5; done
session=
wrote=$(cd "$work/home" && find .local/share .cache -maxdepth 1 -iname lumavesta 2>/dev/null | sort | tr '\n' ' ')
echo "the terminal wrote: $wrote"
[ "$wrote" = ".cache/lumavesta .local/share/Lumavesta .local/share/lumavesta " ] && ok "its data folder and the engine's two" ||
  fail "folders written: '$wrote'"
purged=$(as_user "$bundle/bin/lumavesta-tool" uninstall --purge 2>&1) || fail "uninstall --purge: $purged"
left=$(cd "$work/home" && find . -iname '*lumavesta*' 2>/dev/null | tr '\n' ' ')
[ -z "$left" ] && ok "uninstall --purge left nothing: $purged" || fail "left after uninstall --purge: $left"
[ $fails -eq 0 ]
