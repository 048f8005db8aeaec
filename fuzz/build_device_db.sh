#!/usr/bin/env bash
# Builds the fuzzer of the toolkit's device-database readers (export.pdb, exportExt.pdb)
# with clang's libFuzzer and sanitizers (not part of the test suite), and writes its seed
# corpus with our own writer. Usage: fuzz/build_device_db.sh [out-dir]; then run
#   <out-dir>/device_db_fuzz -max_total_time=600 <out-dir>/device-db-corpus
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-fuzz}
mkdir -p "$out/device-db-corpus"
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found" >&2; exit 1; }
sources=("$here/src/formats/rekordbox/device_db.cpp" "$here/src/zadidevi/rekordbox/pdb_pages.cpp" "$here/src/zadidevi/rekordbox/pdb_read.cpp"
         "$here/src/zadidevi/rekordbox/pdb_write.cpp" "$here/src/base/text.cpp")
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" "$here/fuzz/device_db_fuzz.cpp" "${sources[@]}" \
  $(pkg-config --cflags --libs libutf8proc fmt) -o "$out/device_db_fuzz"
"$cxx" -std=c++20 -O1 -I"$here/src" "$here/fuzz/device_db_seeds.cpp" "${sources[@]}" \
  $(pkg-config --cflags --libs libutf8proc fmt) -o "$out/device_db_seeds"
"$out/device_db_seeds" "$out/device-db-corpus"
echo "$out/device_db_fuzz"
