#!/usr/bin/env bash
# Installs the build into a temporary prefix with --strip and checks what lands there: the three
# executables (stripped), their manual pages, the desktop entry and the AppStream metainfo (each
# passing its validator), the icons and the systemd user unit.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in desktop-file-validate appstreamcli readelf systemd-analyze man; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps test installs it)" >&2; exit 1; }
done

cmake --install "$build" --prefix "$prefix" --strip >/dev/null

for exe in vantori-sync vantori-export vantori-receive; do
  path="$prefix/bin/$exe"
  [[ -x "$path" ]] || { fail "$exe is not installed"; continue; }
  readelf -S "$path" | grep -q '\.symtab' && fail "$exe still has its symbol table after --strip"
  page="$prefix/share/man/man1/$exe.1"
  [[ -f "$page" ]] || { fail "no manual page for $exe"; continue; }
  head -1 "$page" | grep -q "^\.TH ${exe^^} 1 " || fail "$page does not begin with its .TH line"
  grep -q '@VERSION@' "$page" && fail "$page still holds a placeholder"
done

# One application id names the desktop entry, the metainfo, its launchable and the icons.
id=app.vantori.VantoriSync
desktop="$prefix/share/applications/$id.desktop"
if out=$(desktop-file-validate "$desktop" 2>&1) && [[ -z "$out" ]]; then :; else fail "desktop-file-validate: $out"; fi
grep -qx "Icon=$id" "$desktop" 2>/dev/null || fail "the desktop entry's icon is not $id"

metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[[ -f "$metainfo" ]] || fail "no metainfo file"
# Offline: --no-net keeps the validator from fetching the homepage.
out=$(appstreamcli validate --no-net --explain "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"

for size in 16 22 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [[ -f "$icon" ]] || { fail "no ${size}x${size} icon"; continue; }
  # The PNG header's width and height, big-endian at bytes 16 and 20.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" |
    awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
  [[ "$width" == "$size" && "$height" == "$size" ]] || fail "$icon is ${width}x${height}"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$id.svg" 2>/dev/null || fail "no scalable icon"
leftover=$(find "$prefix/share" -name 'vantori-sync.*' ! -name 'vantori-sync.1') || true
[[ -z "$leftover" ]] || fail "installed under the old name: $leftover"

# The user unit where systemd looks: share/systemd/user under $XDG_DATA_HOME (here the prefix's
# share, as for --prefix ~/.local). No user manager needs to run for either check; verify loads the
# unit by name through that search path and runs man on its Documentation= page.
units="$prefix/share/systemd/user"
unit="$units/vantori-export.service"
if [[ -f "$unit" ]]; then
  grep -qx "ExecStart=$prefix/bin/vantori-export --watch" "$unit" || fail "the unit does not run $prefix/bin/vantori-export --watch"
  grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target"
  [[ $(stat -c %a "$unit") == 644 ]] || fail "$unit has mode $(stat -c %a "$unit")"
  runtime="$prefix/runtime"
  mkdir -m 700 "$runtime"
  systemd_user() { XDG_DATA_HOME="$prefix/share" XDG_RUNTIME_DIR="$runtime" MANPATH="$prefix/share/man" systemd-analyze --user "$@"; }
  systemd_user unit-paths | grep -qxF "$units" || fail "systemd-analyze --user unit-paths does not list $units"
  if out=$(cd "$runtime" && systemd_user verify vantori-export.service 2>&1) && [[ -z "$out" ]]; then :; else
    fail "systemd-analyze verify: $out"
  fi
else
  fail "no systemd user unit in $units"
fi

[[ $failures -eq 0 ]] || exit 1
echo "installed and validated in $prefix"
