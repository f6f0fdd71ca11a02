#!/usr/bin/env bash
# The kiosk session end to end: the bundle's kiosk launcher under headless cage, as an
# unprivileged user, inside the test network (scripts/netns runs this script as root). The
# terminal fills the output; it comes back after Ctrl+Q (the quit action, activated over D-Bus as
# the menu's accelerator activates it) and after a kill; and a terminal started by an update's
# installer script from inside the session comes up inside it, with no second one beside it.
#
# usage: kiosk_test.sh CMAKE BUILD_DIR SHOTS_DIR
set -uo pipefail
cmake=$1 build=$2 shots=$3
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
chown -R "$uid:$gid" "$work/home" "$work/run"
chmod 0700 "$work/run"
log=$work/home/.local/share/Lumavesta/garson-log.txt

as_user() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" "$@"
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
  dbus-run-session -- "$bundle/kiosk" &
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
# The window reaches headless cage's output a few seconds after the start (software rendering);
# only its first frame is shown there, so the picture is for a person to look at.
for _ in $(seq 30); do
  as_user WAYLAND_DISPLAY=wayland-0 grim "$work/run/kiosk.png" && cp "$work/run/kiosk.png" "$shots/kiosk.png" || break
  [ "$(convert "$shots/kiosk.png" -format '%[fx:mean>0.02]' info:)" = 1 ] && break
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

# An update, as the updater does it: the installer script is started by the terminal (so it has
# the session's environment), the terminal quits, and the script swaps the bundle and starts the
# new launcher detached.
new=$work/new/Lumavesta.app
"$cmake" --install "$build" --prefix "$new" >/dev/null
printf '{"CFBundleShortVersionString": "9.9.9"}\n' >"$new/Info.json"
chown -R "$uid:$gid" "$work/new"
w=$work/run/Lumavesta-guncelleme-$(date +%s)
mkdir "$w"
cat >"$w/kur.sh" <<EOF
#!/bin/sh
while kill -0 $third 2>/dev/null; do sleep 0.5; done
rm -rf "$bundle.eski"
if mv "$bundle" "$bundle.eski"; then if cp -a "$new" "$bundle"; then rm -rf "$bundle.eski"; else rm -rf "$bundle" && mv "$bundle.eski" "$bundle"; fi; fi
/usr/bin/setsid -f "$bundle/AppRun"
rm -rf "$w"
EOF
chown -R "$uid:$gid" "$w"
env=$(tr '\0' '\n' <"/proc/$third/environ" | grep -E '^(WAYLAND_DISPLAY|DBUS_SESSION_BUS_ADDRESS|XDG_DATA_HOME)=')
as_user $env setsid -f /bin/sh "$w/kur.sh"
quit "$third"
if updated=$(wait_for 4); then
  grep -q '\] Lumavesta 9.9.9 başlıyor$' "$log" && ok "the update came up: $(tail -1 "$log")" || fail "the new version did not start"
  display=$(tr '\0' '\n' <"/proc/$updated/environ" | grep '^WAYLAND_DISPLAY=' | cut -d= -f2)
  [ "$display" = wayland-0 ] && [ -S "$work/run/$display" ] && ok "inside the session (WAYLAND_DISPLAY=$display)" ||
    fail "the updated terminal is not in the session: '$display'"
  sleep 6
  [ "$(terminals | grep -c .)" -eq 1 ] && ok "one terminal, not a second one from the loop" || fail "terminals: $(terminals | tr '\n' ' ')"
else
  fail "no terminal after the update"
fi
echo "start lines: $(starts)"
[ $fails -eq 0 ]
