#!/usr/bin/env bash
# Installs every Debian package the project needs (only what is missing), builds the program,
# then runs it: in a window when there is a display, else its smoke test under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' scripts/packages.txt)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset default
cmake --build --preset default

exe=build/default/src/zentrova-pelm
if [ "${1:-}" = "--no-run" ] || [ ! -x "$exe" ]; then
  exit 0
fi
if [ -n "${DISPLAY:-}" ] && [ -t 0 ]; then
  exec "$exe"
fi
echo "setup: no display; running the smoke test under Xvfb"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$exe" --smoke-test
echo "setup: smoke test passed"
