#!/usr/bin/env bash
# Starts the real executable in its native window on a virtual display and checks what a
# user would see: the window titled with the edition's name, a page loaded from the local
# server with the access cookie, its own state-changing requests let through the origin
# check (a JSON body reaches its route, a text body is refused with 415), a bridge call
# answered (open_external refuses an ftp address with false; a call without its argument
# is rejected; a tracklist in an unknown format is refused without a dialog; a waveform
# preview without rekordbox is rejected), and a window that is not blank. The page reports by loading "/?resultat=...", which the shell logs on every load.
# Exits 77 (skipped) where xvfb-run, the screenshot tools or WebKitGTK are missing.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  exe=$2 work=$3
  fail() {
    echo "FAIL: $*" >&2
    tail -n 20 "$work/err" >&2 || true
    exit 1
  }
  HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  trap 'if [ -n "${pid:-}" ]; then kill -KILL "$pid" 2>/dev/null || true; fi' EXIT
  for _ in $(seq 1 150); do
    grep -q 'resultat=' "$work/err" && break
    kill -0 "$pid" 2>/dev/null || fail "the application ended early"
    sleep 0.1
  done
  report=$(grep -o 'resultat=[^ ]*' "$work/err" | head -n 1 || true)
  [ "$report" = "resultat=history200%2Cefface200%2Cscan400%2Cscantexte415%2Cexternalfalse%2Cmanquant-refuse%2Ctracklist-refusee%2Conde-sans-rekordbox" ] ||
    fail "page report: '$report'"

  window=$(xwininfo -root -tree | grep '"Mira Bel (By Tindercastle)"' | head -n 1 | awk '{print $1}')
  [ -n "$window" ] || fail "no window titled 'Mira Bel (By Tindercastle)'"
  sleep 0.5  # the report page paints after its load ends
  import -window "$window" "$work/shot.png"
  colours=$(identify -format '%k' "$work/shot.png")
  [ "$colours" -gt 1 ] || fail "the window is blank ($colours colour)"
  [ -d "$work/data/Tessera/webview" ] || fail "no storage folder for the web view"

  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  pid=
  [ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
  echo "window: ok ($colours colours)"
  exit 0
fi

exe=$1
skip() {
  echo "SKIPPED: $*"
  exit 77
}
command -v xvfb-run >/dev/null 2>&1 || skip "xvfb-run is not installed"
for tool in xwininfo import identify; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
# Read the whole list: with pipefail, grep -q leaving early would fail ldd with SIGPIPE.
libraries=$(ldd "$exe" 2>/dev/null || true)
grep -q 'libwebkit2gtk-4\.1' <<<"$libraries" || skip "the executable is built without WebKitGTK"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The application serves ROOT/static/index.html, ROOT being the folder above the
# executable's when that one holds "static": a copy of the executable gets the test page.
mkdir -p "$work/app/bin" "$work/app/static"
cp "$exe" "$work/app/bin/quillmarsh"
cat >"$work/app/static/index.html" <<'PAGE'
<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Essai</title>
<style>body { background: #1d6b3a; color: #fff; font: 32px sans-serif; margin: 0; padding: 40px }</style>
</head><body><h1>Essai de la fenêtre</h1>
<script>
async function essai() {
  if (location.search) return;
  const r = [];
  try {
    r.push('history' + (await fetch('/api/history')).status);
    // The page's own state-changing requests pass the origin check (WebKit sends Origin).
    r.push('efface' + (await fetch('/api/history', {method: 'DELETE'})).status);
    const dossier = JSON.stringify({folder: ''});
    r.push('scan' + (await fetch('/api/cleaner/scan',
        {method: 'POST', headers: {'Content-Type': 'application/json'}, body: dossier})).status);
    r.push('scantexte' + (await fetch('/api/cleaner/scan', {method: 'POST', body: dossier})).status);
    r.push('external' + await window.desktop.open_external('ftp://exemple.fr'));
    try { await window.desktop.open_external(); r.push('manquant-accepte'); } catch (e) { r.push('manquant-refuse'); }
    const tracklist = await window.desktop.exporter_tracklist_catalogue('Nuit', 'pdf', 'x');
    r.push('tracklist' + (tracklist.error === 'Format de tracklist invalide.' ? '-refusee' : '-acceptee'));
    try { await window.desktop.onde_morceau('1'); r.push('onde-lue'); } catch (e) { r.push('onde-sans-rekordbox'); }
  } catch (e) {
    r.push('erreur-' + e);
  }
  location.href = '/?resultat=' + encodeURIComponent(r.join(','));
}
window.addEventListener('desktopready', essai);
</script></body></html>
PAGE

# Xvfb has no GPU buffers to share: WebKitGTK's DMA-BUF renderer would paint nothing.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# No accessibility bus: nothing here reads it, and it only adds daemons and noise.
export NO_AT_BRIDGE=1
# The session's bus and what it starts (WebKit's helpers, an accessibility bus) keep their
# files in the test's home, never the real user's.
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache"
session=()
command -v dbus-run-session >/dev/null 2>&1 && session=(dbus-run-session --)
timeout 60 xvfb-run -a -s "-screen 0 1280x1024x24" "${session[@]}" \
  bash "$0" --inside "$work/app/bin/quillmarsh" "$work" 2>"$work/session-err" || {
  rc=$?
  grep -v '^dbus-daemon' "$work/session-err" | tail -n 30 >&2 || true
  exit "$rc"
}
