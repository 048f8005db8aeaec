#!/usr/bin/env bash
# Runs the catalogue panel's window test on a virtual display; exits 77 (skipped) where
# xvfb-run is missing.
set -euo pipefail
command -v xvfb-run >/dev/null 2>&1 || { echo "SKIPPED: xvfb-run is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
# Xvfb has no GPU buffers to share: WebKitGTK's DMA-BUF renderer would paint nothing.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
session=()
command -v dbus-run-session >/dev/null 2>&1 && session=(dbus-run-session --)
# Not exec: the trap must still remove the scratch home once the window test has ended.
status=0
timeout 90 xvfb-run -a -s "-screen 0 1280x1024x24" "${session[@]}" "$1" || status=$?
exit "$status"
