#!/usr/bin/env bash
# The test network itself: what a command sees inside it, that nothing is left behind on any
# way out, and that it fails loudly when it cannot be made.
# usage: netns_test.sh PATH/TO/scripts/netns
set -uo pipefail
netns=$1
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

ours() { ip netns list | awk '{print $1}' | grep -E "^lv$1(t|s|r[0-9]+)$"; }
hostLinks=$(ip -o link | wc -l)

# Inside: the command runs in the terminal namespace, with the documented addresses.
"$netns" --registers 3 -- bash -c '
  set -e
  [ "$(ip netns identify $$)" = "$LV_NS_T" ]
  ip -o -4 addr show dev t1 | grep -q "inet 10.77.1.1/24 brd 10.77.1.255"
  ip -o -4 addr show dev t2 | grep -q "inet 10.77.2.1/24 brd 10.77.2.255"
  [ "$LV_IP_T1 $LV_IP_T2 $LV_BCAST_1 $LV_BCAST_2" = "10.77.1.1 10.77.2.1 10.77.1.255 10.77.2.255" ]
  [ "$LV_REGISTERS" = 3 ] && [ "$LV_IP_LIST" = "10.77.1.2 10.77.2.2 10.77.1.3" ]
  [ "$LV_NS_A $LV_IP_A $LV_NS_B $LV_IP_B" = "$LV_NS_1 $LV_IP_1 $LV_NS_2 $LV_IP_2" ]
  [ "$LV_NS_LIST" = "$LV_NS_1 $LV_NS_2 $LV_NS_3" ]
  ip netns exec "$LV_NS_3" ip -o -4 addr show dev eth0 | grep -q "inet $LV_IP_3/24 brd 10.77.1.255"
  [ "$(ip route show default)" = "default dev t1 scope link " ]
' >"$tmp/inside" 2>&1
check "the command runs in the terminal namespace with the documented network" test $? -eq 0
[ -s "$tmp/inside" ] && cat "$tmp/inside"

# Exit status, and processes left behind in any namespace.
"$netns" --registers 1 -- bash -c '
  echo "$LV_NS_T" >'"$tmp/name"'
  sleep 300 & echo $! >'"$tmp/pids"'
  ip netns exec "$LV_NS_A" sleep 300 & echo $! >>'"$tmp/pids"'
  sleep 0.3
  exit 7'
rc=$?
check "the command's exit status is passed on" test $rc -eq 7
pid=$(sed -E 's/^lv([0-9]+)t$/\1/' "$tmp/name")
check "its namespaces are gone" test -z "$(ours "$pid")"
alive=0
for p in $(cat "$tmp/pids"); do  # a zombie has ended; only its parent has not reaped it yet
  state=$(awk '/^State:/ {print $2}' "/proc/$p/status" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ] && alive=1
done
check "processes left inside are ended" test $alive -eq 0
check "the machine's own interfaces are untouched" test "$(ip -o link | wc -l)" -eq "$hostLinks"

# Ended by a signal, once its network is whole: terminal, switch and both register hosts.
"$netns" -- sleep 300 &
h=$!
for _ in $(seq 100); do [ "$(ours $h | wc -l)" -eq 4 ] && break; sleep 0.1; done
check "its namespaces exist before the signal" test "$(ours $h | wc -l)" -eq 4
sleep 0.3
kill -TERM $h
wait $h
rc=$?
check "TERM ends the run with 143" test $rc -eq 143
check "and removes its namespaces" test -z "$(ours $h)"

# A run killed outright leaves namespaces that the next run removes.
sh -c 'exit 0' &
dead=$!
wait $dead
ip netns add "lv${dead}t"
"$netns" --registers 0 -- true
check "namespaces of a run that is gone are removed" test -z "$(ours $dead)"

# It cannot be made: said, never passed.
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$netns" -- true 2>&1)
rc=$?
check "without root it fails with 125" test $rc -eq 125
check "and says why" grep -q "must run as root" <<<"$out"
out=$("$netns" --registers 999 -- true 2>&1)
check "a bad register count fails with 125" test $? -eq 125
"$netns" 2>/dev/null
check "no command fails with 125" test $? -eq 125

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
