#!/usr/bin/env bash
# Runs inside the private D-Bus session of scripts/test.sh: unlocks a fresh Secret Service
# keyring in a temporary home, then runs the given command.
set -euo pipefail
home=$(mktemp -d /tmp/pelm-test-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$home/Downloads"
chmod 700 "$XDG_RUNTIME_DIR"
# A newline as the password creates and unlocks the login keyring without a prompt.
echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
