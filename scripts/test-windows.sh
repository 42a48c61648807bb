#!/usr/bin/env bash
# Builds the Windows layer and its tests with MinGW-w64 and runs them under Wine, in a throw-away
# headless prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

work=$(mktemp -d /tmp/pelm-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

cmake --preset windows-cross
cmake --build --preset windows-cross

wine wineboot -i >/dev/null 2>&1
wineserver -w
# A fresh prefix links Downloads, Desktop and the rest to $HOME: make them real folders so the
# tests never write into the real home.
for link in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$link" ]; then rm "$link"; mkdir -p "$link"; fi
done
# One warm-up and a persistent server, else every test waits on the lingering wineserver.
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true
# Wine's desktop process (explorer.exe /desktop) is started by the first program that needs a
# window and keeps that program's standard streams; it ends with the last window. A test starting
# it would leave it holding CTest's pipe, and CTest would wait for that until the time-out. So one
# window stays open for the whole run, its desktop started here, away from CTest's pipes.
wine build/windows-cross/tests/windows/windows_helper.exe keep-desktop 3600000 \
  </dev/null >"$work/desktop.log" 2>&1 &
desktop=$!
# Waits for its window, however slow the machine; a helper that ended without one is a failure.
until grep -q ready "$work/desktop.log"; do
  if ! kill -0 "$desktop" 2>/dev/null; then
    echo "test-windows: the desktop helper ended without its window:" >&2
    cat "$work/desktop.log" >&2
    exit 1
  fi
  sleep 0.1
done

ctest --test-dir build/windows-cross --output-on-failure -j 4 --timeout 300
echo "test-windows: passed in $((SECONDS - started)) s"
