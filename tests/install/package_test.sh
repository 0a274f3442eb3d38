#!/usr/bin/env bash
# Builds the Debian package of the build with CPack, as a packager would, and checks it: its control
# fields (every library the executables link is provided by a package named in Depends, each of them
# satisfied here), the files under /usr with their owners and modes, and the extracted executables
# (stripped, no search path into the build tree, answering --version).
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -euo pipefail
cpack=$1 build=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in dpkg-deb dpkg-shlibdeps dpkg-query file readelf ldd; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps test installs it)" >&2; exit 1; }
done

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "FAIL: cpack made ${debs[*]}, not one package" >&2; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ "$(basename "$deb")" == "vantori-sync_${version}-1_${arch}.deb" ]] || fail "the package is named $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == vantori-sync ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "${version}-1" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
[[ -n "$depends" ]] || fail "the package names no dependencies"

# Every dependency is a package installed here at the version asked for (the build ran against them).
IFS=',' read -ra entries <<<"$depends"
names=()
for entry in "${entries[@]}"; do
  entry=${entry# }
  name=${entry%% *}
  names+=("$name")
  installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || { fail "Depends names $name, which is not installed"; continue; }
  if [[ "$entry" =~ \((\>=|\>\>|=|\<=|\<\<)\ ([^\)]+)\) ]]; then
    relation=${BASH_REMATCH[1]} wanted=${BASH_REMATCH[2]}
    case $relation in '>=') op=ge ;; '>>') op=gt ;; '=') op=eq ;; '<=') op=le ;; '<<') op=lt ;; esac
    dpkg --compare-versions "$installed" "$op" "$wanted" || fail "Depends wants $entry, $installed is installed"
  fi
done

# The files and folders under /usr, each owned by root, executables 0755 and data 0644.
listing=$(dpkg-deb --contents "$deb")
files=$(awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing" | sort)
expected=$(
  for exe in vantori-sync vantori-export vantori-receive; do
    echo "usr/bin/$exe"
    echo "usr/share/man/man1/$exe.1"
  done
  echo usr/share/applications/app.vantori.VantoriSync.desktop
  echo usr/share/metainfo/app.vantori.VantoriSync.metainfo.xml
  for size in 16 22 24 32 48 64 128 256; do echo "usr/share/icons/hicolor/${size}x${size}/apps/app.vantori.VantoriSync.png"; done
  echo usr/share/icons/hicolor/scalable/apps/app.vantori.VantoriSync.svg
  echo usr/share/systemd/user/vantori-export.service
)
expected=$(sort <<<"$expected")
[[ "$files" == "$expected" ]] || fail "the package's files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$files") || true)"
while read -r mode owner _ _ _ path _; do
  path=${path#./}
  [[ "$owner" == root/root ]] || fail "$path belongs to $owner"
  case $mode in
    d*) want=drwxr-xr-x ;;
    -*) if [[ "$path" == usr/bin/* ]]; then want=-rwxr-xr-x; else want=-rw-r--r--; fi ;;
    *) want="a folder or a regular file" ;;
  esac
  [[ "$mode" == "$want" ]] || fail "$path has mode $mode, not $want"
done <<<"$listing"

# The extracted executables run on their own: stripped, no search path, and each library they
# link comes from a package in Depends.
root="$work/root"
dpkg-deb --extract "$deb" "$root"
for exe in vantori-sync vantori-export vantori-receive; do
  path="$root/usr/bin/$exe"
  [[ -x "$path" ]] || { fail "$exe is not in the package"; continue; }
  readelf -S "$path" | grep -q '\.symtab' && fail "$exe is not stripped"
  readelf -d "$path" | grep -Eq '\((RPATH|RUNPATH)\)' && fail "$exe has a library search path: $(readelf -d "$path" | grep -E 'RPATH|RUNPATH')"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$path" --version 2>&1) || fail "$exe --version failed: $out"
  [[ "$out" == "$exe $version" ]] || fail "$exe --version says '$out'"
  resolved=$(ldd "$path")
  for lib in $(readelf -d "$path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    library=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" { print $3 }' <<<"$resolved")
    [[ -n "$library" ]] || { fail "$exe links $lib, which is not found"; continue; }
    # dpkg knows a library by the path its package ships, on either side of the merged /usr.
    owner=""
    for candidate in "$library" "$(realpath "$library")" "${library#/usr}" "/usr$library"; do
      owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -n1) && [[ -n "$owner" ]] && break
    done
    [[ -n "$owner" ]] || { fail "$exe links $library, which no package provides"; continue; }
    package=${owner%%:*}
    # A library's shlibs may name a virtual package its package provides (libphonenumber8 provides
    # libphonenumber8-protobuf32, the build against one protobuf ABI): either name counts.
    patterns=(-e "$package")
    for virtual in $(dpkg-query -W -f='${Provides}' "$package" 2>/dev/null | tr ',' '\n' | sed 's/^ *//; s/ *(.*//'); do
      patterns+=(-e "$virtual")
    done
    printf '%s\n' "${names[@]}" | grep -qxF "${patterns[@]}" ||
      fail "$exe links $lib from $package, which Depends does not name"
  done
done
grep -qx 'ExecStart=/usr/bin/vantori-export --watch' "$root/usr/share/systemd/user/vantori-export.service" ||
  fail "the packaged unit does not run /usr/bin/vantori-export"

[[ $failures -eq 0 ]] || exit 1
echo "built, extracted and checked $(basename "$deb")"
