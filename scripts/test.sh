#!/usr/bin/env bash
# Configures, builds and runs the whole test suite. It starts what the suites need itself:
# a virtual display (Xvfb), a private D-Bus session with an unlocked Secret Service keyring,
# and a throw-away home folder so no test touches the real user's files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

cmake --preset default
cmake --build --preset default

run_in_session() {
  # Xvfb outside the bus, so a bus-activated notification daemon finds the display.
  xvfb-run -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- bash "$root/scripts/test-session.sh" "$@"
}

run_in_session ctest --test-dir build/default --output-on-failure -j "$jobs" --timeout 600

# The development build: its program and the suite of its development server's page.
cmake --preset dev
cmake --build --preset dev
run_in_session ctest --test-dir build/dev --output-on-failure -L dev --timeout 300

# The sanitizer build runs the unit and integration suites.
cmake --preset asan
cmake --build --preset asan
run_in_session ctest --test-dir build/asan --output-on-failure -j "$jobs" -L 'unit|integration' \
  --timeout 900

if [ -x scripts/test-windows.sh ]; then
  bash scripts/test-windows.sh
fi
echo "test: all suites passed"
