#!/usr/bin/env bash
# Builds the fuzzer of the stick reader (export.pdb walked as the stick-state route walks
# it, then compared) with clang's libFuzzer and sanitizers (not part of the test suite); its
# seed corpus is written by our own device-database writer. The catalogue's header leaves
# its JSON type incomplete, which clang does not accept in every file: it comes first here. Usage: fuzz/build_stick.sh
# [out-dir]; then run
#   <out-dir>/stick_fuzz -max_total_time=600 <out-dir>/stick-corpus
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-fuzz}
mkdir -p "$out/stick-corpus"
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found" >&2; exit 1; }
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" -include nlohmann/json.hpp "$here/fuzz/stick_fuzz.cpp" \
  "$here/src/tessera/usbexport/stick.cpp" "$here/src/tessera/usbexport/compare.cpp" \
  "$here/src/tessera/vendor/rekordbox_pdb.cpp" "$here/src/tessera/vendor/rekordbox_pdb_rows.cpp" \
  "$here/src/formats/rekordbox/device_db.cpp" \
  "$here/src/base/kaitai.cpp" "$here/src/base/logging.cpp" "$here/src/base/paths.cpp" "$here/src/base/text.cpp" \
  $(pkg-config --cflags --libs libutf8proc fmt spdlog) -o "$out/stick_fuzz"
sources=("$here/src/formats/rekordbox/device_db.cpp" "$here/src/zadidevi/rekordbox/pdb_pages.cpp" "$here/src/zadidevi/rekordbox/pdb_read.cpp"
         "$here/src/zadidevi/rekordbox/pdb_write.cpp" "$here/src/base/text.cpp")
"$cxx" -std=c++20 -O1 -I"$here/src" "$here/fuzz/device_db_seeds.cpp" "${sources[@]}" \
  $(pkg-config --cflags --libs libutf8proc fmt) -o "$out/device_db_seeds"
"$out/device_db_seeds" "$out/stick-corpus"
echo "$out/stick_fuzz"
