#!/bin/sh
# How often Mixxx's first scan of a library the toolkit wrote from nothing keeps its tracks:
# runs tools/mixxx_blackbox.sh RUNS times, a few at once, each with its own home, settings
# and X display, and counts what each run's "first scan:" line says.
#   tools/mixxx_blackbox_rate.sh RUNS [BUILD_DIR]
# MIXXX_BLACKBOX_JOBS (default 3) runs at once. Each run's output and files are kept in
# MIXXX_BLACKBOX_RUNS_DIR (default a new folder under TMPDIR, named at the end).
# Not part of `make test`. Exits 77 when the black box skips, 1 when a run fails otherwise.
set -eu

runs=${1:?usage: tools/mixxx_blackbox_rate.sh RUNS [BUILD_DIR]}
build=${2:-build}
jobs=${MIXXX_BLACKBOX_JOBS:-3}
here=$(cd "$(dirname "$0")" && pwd)
out=${MIXXX_BLACKBOX_RUNS_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/mixxx-rate.XXXXXX")}
mkdir -p "$out"

# One run: its output in run-N.txt, its files in run-N/.
one() {
  MIXXX_BLACKBOX_DISPLAY=$((100 + $1)) MIXXX_BLACKBOX_KEEP="$out/run-$1" \
    sh "$here/mixxx_blackbox.sh" "$build" > "$out/run-$1.txt" 2>&1 || echo "$?" > "$out/run-$1.status"
}

i=1
while [ "$i" -le "$runs" ]; do
  batch=""
  while [ "$i" -le "$runs" ] && [ "$(echo $batch | wc -w)" -lt "$jobs" ]; do
    one "$i" &
    batch="$batch $!"
    i=$((i + 1))
  done
  for pid in $batch; do wait "$pid" || true; done
done

kept=0 missing=0 other=0 failed=0
n=1
while [ "$n" -le "$runs" ]; do
  verdict=$(sed -n 's/^first scan: //p' "$out/run-$n.txt")
  case "$verdict" in
    "kept every track") kept=$((kept + 1)) ;;
    "every track missing") missing=$((missing + 1)) ;;
    *) other=$((other + 1)) ;;
  esac
  if [ -f "$out/run-$n.status" ]; then
    [ "$(cat "$out/run-$n.status")" = 77 ] && { cat "$out/run-$n.txt"; exit 77; }
    failed=$((failed + 1))
  fi
  echo "run $n: ${verdict:-no verdict}$([ -f "$out/run-$n.status" ] && echo ' (FAIL)' || true)"
  n=$((n + 1))
done
echo "first scans: $kept of $runs kept every track, $missing marked every track missing, $other other"
echo "runs that failed a check: $failed (outputs in $out)"
[ "$failed" -eq 0 ]
