#!/usr/bin/env bash
# Start-up time of the desktop program: wall time from starting `pixmill` to its main window
# painted for the first time, with an empty image list and a fresh settings folder (no
# update check, nothing to add). The program is started with its hidden option
# `--quit-after-show`, which ends it right after that first paint without saving settings.
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build, RUNS to 20)
# Runs on the current X display; without one it runs itself under xvfb-run when that is
# installed, otherwise on Qt's offscreen platform. Uses farm-bench when it is installed,
# else its own loop, and prints the median, min and max in milliseconds. Target: < 300 ms.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
RUNS="${2:-20}"
EXE="$BUILD/pixmill"
[ -x "$EXE" ] || { echo "startup.sh: $EXE is not built (make build)" >&2; exit 2; }

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  if command -v xvfb-run >/dev/null 2>&1 && [ -z "${PIXMILL_UNDER_XVFB:-}" ]; then
    PIXMILL_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$BUILD" "$RUNS"
  fi
  export QT_QPA_PLATFORM=offscreen
fi

CONFIG="$(mktemp -d)"
trap 'rm -rf "$CONFIG"' EXIT
export XDG_CONFIG_HOME="$CONFIG"
echo "platform: ${QT_QPA_PLATFORM:-xcb (DISPLAY=${DISPLAY:-})}"

if command -v farm-bench >/dev/null 2>&1; then
  farm-bench -n "$RUNS" --warmup 2 -- "$EXE" --quit-after-show
  exit 0
fi

"$EXE" --quit-after-show >/dev/null 2>&1  # warm-up (disk cache, font cache)
times=()
for ((i = 0; i < RUNS; i++)); do
  t0=$(date +%s%N)
  "$EXE" --quit-after-show >/dev/null 2>&1
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
echo "start to shown window, $n runs: median ${sorted[$((n / 2))]} ms (min ${sorted[0]}, max ${sorted[$((n - 1))]})"
