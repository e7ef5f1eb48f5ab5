#!/usr/bin/env bash
# Runs phase_unwrap under a private Xvfb server and checks its six windows:
# the exact titles, one pixel per element, the result image itself, and that
# one key press ends the run with status 0. Every wait is bounded.
set -uo pipefail
phase_unwrap=$1 make_inputs=$2 screenshot_check=$3

for tool in Xvfb xdotool xwininfo xdpyinfo import; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/err.txt" ] && sed 's/^/  stderr: /' "$work/err.txt" >&2; exit 1; }

# A display number nobody uses.
display=""
for n in $(seq 91 199); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || fail "no free X display number"

# -noreset: an X server resets when its last client leaves, and a client that
# connects during the reset (phase_unwrap, just after xdpyinfo's probe) fails.
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.2; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start on $display"

cd "$work"
"$make_inputs" . >/dev/null || fail "make_inputs failed"
"$phase_unwrap" </dev/null >out.txt 2>err.txt &
app_pid=$!

titles=("Wrapped input image" "DCT_XL" "DCT_XR" "IDCT_XL" "IDCT_XR" "Unwrapped output image")
sizes=("640x480" "480x480" "640x640" "480x480" "640x640" "640x480")
declare -a ids

# The unwrap itself takes a few seconds before the windows appear.
for _ in $(seq 300); do
  found=0
  for i in "${!titles[@]}"; do
    ids[$i]=$(xdotool search --onlyvisible --name "^${titles[$i]}\$" 2>/dev/null | head -n 1)
    [ -n "${ids[$i]}" ] && found=$((found + 1))
  done
  [ "$found" -eq 6 ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "phase_unwrap ended before showing its windows"
  sleep 0.5
done
[ "$found" -eq 6 ] || fail "only $found of the six windows appeared within 150 s"
sleep 1  # let the last window paint

for i in "${!titles[@]}"; do
  info=$(xwininfo -id "${ids[$i]}")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  [ "${w}x${h}" = "${sizes[$i]}" ] || fail "window '${titles[$i]}' is ${w}x${h}, expected ${sizes[$i]}"
  echo "window '${titles[$i]}': ${w}x${h}"
done

import -window "${ids[5]}" shot.png || fail "screenshot of the result window failed"
"$screenshot_check" shot.png Image_Unwrapped.bin 480 640 || fail "the result window does not show the scaled result"

xdotool windowfocus --sync "${ids[5]}" >/dev/null 2>&1
xdotool key --clearmodifiers space || fail "xdotool could not send a key"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$app_pid" 2>/dev/null && fail "phase_unwrap still runs 20 s after the key press"
wait "$app_pid"
status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "phase_unwrap exited with status $status"
grep -qx "Successfully reached end of program" out.txt || fail "no closing line on stdout"
echo "PASS: six windows, result shown, one key ended the run"
