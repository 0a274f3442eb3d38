#!/usr/bin/env bash
# Live tray test: a real X server (Xvfb) with a tray host (trayer), the real program on a fixture
# home, a click on its tray icon, a screenshot of the panel it opens, Escape and a second click.
# With "late" first, the tray host starts only after the program: the window the program opened
# without a tray moves into the tray, and comes back when the tray host ends.
# Usage: live_tray_test.sh [late] VANTORI_SYNC FIXTURE_MAKER SCREEN_CHECK
set -euo pipefail

late=false
if [[ ${1:-} == late ]]; then late=true; shift; fi
program=$1 fixture=$2 check=$3
for tool in Xvfb trayer xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "live tray test: $tool is missing (scripts/install-deps installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "live tray test: $*"
  [[ -f "$work/program.log" ]] && sed 's/^/  program: /' "$work/program.log"
  exit 1
}

# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
  local tries=$(($1 * 10))
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# An X server on a free display number.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 30 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

trayer_pid=""
start_trayer() {
  trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 32 \
    --SetDockType true --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
  # A loaded machine (a CI run on two cores) can take a while to map the first window.
  wait_for 30 xdotool search --onlyvisible --class trayer || {
    sed 's/^/  trayer: /' "$work/trayer.log"
    fail "trayer did not start"
  }
}
$late || start_trayer

home="$work/home"
mkdir -p "$home"
"$fixture" "$home" || fail "the fixture home could not be written"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export LC_ALL=C.UTF-8 LANG=C.UTF-8

"$program" >"$work/program.log" 2>&1 &
pids+=($!)
program_pid=$!

panel_window() { xdotool search --onlyvisible --name '^Vantori Sync$' 2>/dev/null | head -n1; }
panel_shown() { [[ -n "$(panel_window)" ]]; }
panel_hidden() { [[ -z "$(panel_window)" ]]; }

if $late; then
  # No tray yet: the panel is an ordinary window, until the tray host comes.
  wait_for 20 panel_shown || fail "without a tray the program showed no window"
  start_trayer
fi

# The tray icon is the program's one visible window until the panel opens.
# It counts once the tray host has embedded it in its bar at the top of the screen.
icon="" icon_x=0 icon_y=0
find_icon() {
  icon=$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -n1)
  [[ -n "$icon" ]] || return 1
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
  ((icon_y < 32 && WIDTH < 64))
}
wait_for 20 find_icon || fail "no tray icon appeared in the tray bar"
if $late; then
  wait_for 10 panel_hidden || fail "the window did not move into the tray that came later"
fi
sleep 0.5

# The chat list loads in the background; a first click opens the panel.
opened=false
for attempt in 1 2 3; do
  find_icon || true
  xdotool mousemove "$icon_x" "$icon_y" click 1
  if wait_for 4 panel_shown; then opened=true; break; fi
done
$opened || fail "a click on the tray icon did not open the panel"
eval "$(xdotool getwindowgeometry --shell "$(panel_window)")"
[[ "$WIDTH" == 400 && "$HEIGHT" == 600 ]] || fail "the panel is ${WIDTH}x${HEIGHT}, not 400x600"
((Y >= 32)) || fail "the panel at y=$Y covers the tray bar"

# Three chats, the stored selection marked on the first; the screenshot shows them once loaded.
shot="$work/panel.png"
shown() { "$check" "$shot" "$X" "$Y" "$WIDTH" "$HEIGHT" 3 1 2>"$work/check.log"; }
if ! wait_for 15 shown; then
  cat "$work/check.log"
  fail "the panel does not show the fixture's chats"
fi
# VANTORI_LIVE_SHOT=FILE keeps the screenshot for a look.
[[ -n "${VANTORI_LIVE_SHOT:-}" ]] && cp "$shot" "$VANTORI_LIVE_SHOT"

# Escape closes the panel; a click opens it again and a second click closes it.
xdotool windowfocus --sync "$(panel_window)" 2>/dev/null || true
xdotool key Escape
wait_for 5 panel_hidden || fail "Escape did not close the panel"
sleep 0.5  # apart from the first click by more than a double click
xdotool mousemove "$icon_x" "$icon_y" click 1
wait_for 5 panel_shown || fail "the second click did not open the panel"
sleep 0.5
xdotool mousemove "$icon_x" "$icon_y" click 1
wait_for 5 panel_hidden || fail "a click on the tray icon did not close the panel"

if $late; then
  # The tray host goes: the program comes back as a window rather than vanish with it.
  kill "$trayer_pid"
  wait "$trayer_pid" 2>/dev/null || true
  wait_for 20 panel_shown || fail "the panel did not come back as a window when the tray went"
  eval "$(xdotool getwindowgeometry --shell "$(panel_window)")"
  [[ "$WIDTH" == 400 && "$HEIGHT" == 600 ]] || fail "the window is ${WIDTH}x${HEIGHT}, not 400x600"
fi

kill -0 "$program_pid" 2>/dev/null || fail "the program ended"
echo "live tray test: passed"
