#!/usr/bin/env bash
# The kiosk session's window by picture: the bundle's terminal, as the kiosk launcher starts it
# (LUMAVESTA_KIOSK=1), under headless weston, which composes every frame it shows. Headless cage,
# where e2e.kiosk runs the session itself, shows black for a window that covers its whole output
# (it tries to hand that buffer to the output directly, which its headless backend refuses), so
# the window's look is judged here. Outside the kiosk the same terminal keeps its title bar.
# Run by scripts/netns and scripts/compositor weston (LV_WL_AS, LV_WL_SHOT, LV_WL_SCREEN).
#
# usage: kiosk_window_test.sh CMAKE BUILD_DIR SHOTS_DIR
set -uo pipefail
cmake=$1 build=$2 shots=$3
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }

work=$(mktemp -d /tmp/lv-kiosk-window.XXXXXX)
chmod 0755 "$work"
app=$work/Lumavesta.app
"$cmake" --install "$build" --prefix "$app" >/dev/null || { echo "cannot install the bundle"; exit 1; }
chmod -R a+rX "$work"
term=
cleanup() {
  [ -n "$term" ] && kill -KILL -- "-$term" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$shots"
width=${LV_WL_SCREEN%x*} height=${LV_WL_SCREEN#*x}

# Whether each border row and column of picture $1 is the window's (not the compositor's
# black), and whether its top band is the menu bar: dark like the window, with the light menu
# titles at the left. A light title bar across the top is not.
edges() {
  local crop
  for crop in ${width}x1+0+0 ${width}x1+0+$((height - 1)) 1x${height}+0+0 1x${height}+$((width - 1))+0; do
    convert "$1" -crop "$crop" +repage -format '%[fx:minima.intensity>0.02] ' info:
  done
}
menubar() {
  local band titles
  band=$(convert "$1" -crop ${width}x24+0+0 +repage -format '%[fx:mean<0.3]' info:)
  titles=$(convert "$1" -crop 300x24+0+0 +repage -format '%[fx:maxima.intensity>0.6]' info:)
  [ "$band" = 1 ] && [ "$titles" = 1 ]
}

# name, environment, whether the window is the kiosk's
while read -r name env kiosk; do
  rm -f "$shots/$name.png"
  [ "$env" = - ] && env=
  setsid $LV_WL_AS env $env dbus-run-session -- "$app/AppRun" >"$work/$name.log" 2>&1 &
  term=$!
  shot=$work/$name.png
  drawn=0
  for _ in $(seq 40); do
    sleep 1
    rm -f "$shot"
    $LV_WL_SHOT "$shot" || { fail "$name: no picture could be taken"; break; }
    # The setup page has been drawn: the page's light card is on the screen.
    [ "$(convert "$shot" -format '%[fx:maxima.intensity>0.9 && mean>0.15]' info:)" = 1 ] && { drawn=1; break; }
  done
  kill -TERM -- "-$term" 2>/dev/null
  sleep 1
  kill -KILL -- "-$term" 2>/dev/null
  term=
  [ -f "$shot" ] || { fail "$name: no picture"; continue; }
  cp "$shot" "$shots/$name.png"
  # Judged only on a picture of the page: a black or empty screen has no border and no menu bar
  # either, and would pass for a desktop window.
  if [ $drawn = 0 ]; then
    fail "$name: the setup page was not on the screen within 40 s; the end of the terminal's log:"
    sed 's/^/   | /' "$work/$name.log" | tail -n 20
    echo "   picture: $shots/$name.png"
    continue
  fi
  e=$(edges "$shot")
  if [ "$kiosk" = yes ]; then
    [ "$e" = "1 1 1 1 " ] && ok "$name: the window reaches every edge" ||
      fail "$name: a border is left (top bottom left right: $e)"
    menubar "$shot" && ok "$name: the top band is the menu bar, not a title bar" ||
      fail "$name: the top band is no menu bar"
  else
    menubar "$shot" && fail "$name: the menu bar is at the top, no title bar" ||
      ok "$name: the window has its title bar"
  fi
  echo "   picture: $shots/$name.png"
done <<'CASES'
kiosk-window LUMAVESTA_KIOSK=1 yes
desktop-window - no
CASES
[ $fails -eq 0 ]
