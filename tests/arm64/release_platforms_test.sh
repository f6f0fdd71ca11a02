#!/usr/bin/env bash
# One release for two platforms: each bundle's own tool (the aarch64 one under qemu-user through
# binfmt_misc) releases its bundle as 1.0.1 into the same OUTDIR. The one manifest must then offer
# linux-x86_64 and linux-aarch64 each its own package, signed for it, holding programs of that
# machine, with a runtime package of that Debian architecture beside it whose Depends came from
# that architecture's libraries.
#
# usage: release_platforms_test.sh HOST_BUNDLE ARM64_BUNDLE ARM64_DEB_ARCH
set -euo pipefail
host=$1 arm=$2 armdeb=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base=https://guncelleme.example

for b in "$host" "$arm"; do
  [ -x "$b/bin/lumavesta-tool" ] || fail "$b/bin/lumavesta-tool is missing (cmake --install the build)"
done
hostdeb=$(dpkg --print-architecture)
"$host/bin/lumavesta-tool" keygen "$work/keys" >/dev/null

# Copies of both bundles that ship the test's public key.
release() {
  local bundle=$1 dir=$work/$2
  mkdir "$dir"
  cp -a "$bundle" "$dir/Lumavesta.app"
  cp "$work/keys/update.pub" "$dir/Lumavesta.app/Resources/update.pub"
  "$dir/Lumavesta.app/bin/lumavesta-tool" release --key "$work/keys/update.key" --version 1.0.1 --base-url "$base" \
    "$dir/Lumavesta.app" "$work/out" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "release of $bundle"; }
}
release "$host" host
# The second release merges into the manifest the first one wrote.
release "$arm" arm64

out=$work/out/orbeno-terminal
[ -f "$out/latest.json" ] || fail "no latest.json"
# platform url signature, one line each, read with Perl's own JSON module.
perl -MJSON::PP -e '
  local $/; my $m = decode_json(<STDIN>);
  die "version $m->{version}\n" unless $m->{version} eq "1.0.1";
  my @k = sort keys %{$m->{platforms}};
  print "$_ $m->{platforms}{$_}{url} $m->{platforms}{$_}{signature}\n" for @k;
' <"$out/latest.json" >"$work/entries" || fail "latest.json: $(cat "$out/latest.json")"
[ "$(cut -d' ' -f1 "$work/entries" | tr '\n' ' ')" = "linux-aarch64 linux-x86_64 " ] ||
  fail "platforms of latest.json: $(cat "$out/latest.json")"

# Each entry: its own package, at its address, verifying with its signature, holding programs of
# that machine.
while read -r platform url signature; do
  zip=Lumavesta-1.0.1-$platform.zip
  [ "$url" = "$base/orbeno-terminal/$zip" ] || fail "$platform: url $url"
  "$host/bin/lumavesta-tool" verify --key "$work/keys/update.pub" "$out/$zip" "$signature" >/dev/null ||
    fail "$platform: $zip does not verify with its signature"
  rm -rf "$work/unzipped" && mkdir "$work/unzipped" && unzip -q "$out/$zip" -d "$work/unzipped"
  case $platform in
    linux-x86_64) machine='Advanced Micro Devices X86-64' ;;
    linux-aarch64) machine=AArch64 ;;
  esac
  for p in lumavesta lumavesta-tool; do
    got=$(readelf -h "$work/unzipped/Lumavesta.app/bin/$p" | sed -n 's/^ *Machine: *//p')
    [ "$got" = "$machine" ] || fail "$platform: bin/$p is for '$got'"
  done
done <"$work/entries"
[ "$(awk '{ print $3 }' "$work/entries" | sort -u | wc -l)" = 2 ] || fail "both entries have one signature"

# The runtime packages: one per Debian architecture, each depending on the libraries' packages.
for a in "$hostdeb" "$armdeb"; do
  deb=$work/out/lumavesta-runtime_1.0.1_$a.deb
  [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/out")"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$a" ] || fail "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
  depends=$(dpkg-deb -f "$deb" Depends)
  for need in libc6 libgtk-4-1 libwebkitgtk-6.0-4 libcurl4 libssl3 unzip; do
    [[ ", $depends," == *", $need "* || ", $depends," == *", $need,"* ]] || fail "$deb: Depends lacks $need: $depends"
  done
done
echo "release_platforms: one manifest, linux-x86_64 and linux-aarch64, each its own signed package"
