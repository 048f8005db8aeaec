#!/usr/bin/env bash
# Builds the analysis-file fuzzer with clang's libFuzzer and sanitizers (not part of the
# test suite). Usage: fuzz/build.sh [out-dir]; then run e.g.
#   <out-dir>/anlz_fuzz -max_total_time=600 <out-dir>/corpus
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-fuzz}
mkdir -p "$out/corpus"
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found" >&2; exit 1; }
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" \
  "$here/fuzz/anlz_fuzz.cpp" "$here/src/formats/rekordbox/anlz.cpp" \
  "$here/src/zadidevi/rekordbox/anlz.cpp" "$here/src/zadidevi/rekordbox/anlz_cues.cpp" \
  "$here/src/zadidevi/grid.cpp" "$here/src/zadidevi/model.cpp" \
  "$here/src/base/text.cpp" "$here/src/base/rounding.cpp" "$here/src/base/jsontext.cpp" \
  $(pkg-config --cflags --libs libutf8proc fmt) \
  -o "$out/anlz_fuzz"
echo "$out/anlz_fuzz"

# The Serato codec and payload decoders: <out-dir>/serato_fuzz -max_total_time=600 <out-dir>/serato-corpus
mkdir -p "$out/serato-corpus"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" \
  "$here/fuzz/serato_fuzz.cpp" \
  "$here/src/zadidevi/serato/binfile.cpp" "$here/src/zadidevi/serato/markers.cpp" "$here/src/base/fsutil.cpp" \
  "$here/src/base/paths.cpp" "$here/src/base/secure_random.cpp" "$here/src/base/leftovers.cpp" \
  $(pkg-config --cflags --libs libcrypto) \
  -o "$out/serato_fuzz"
echo "$out/serato_fuzz"

# The device-database parser: <out-dir>/vendor_pdb_fuzz -max_total_time=600 <out-dir>/pdb-corpus
mkdir -p "$out/pdb-corpus"
python3 "$here/fuzz/pdb_seeds.py" "$out/pdb-corpus"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" \
  "$here/fuzz/vendor_pdb_fuzz.cpp" \
  "$here/src/tessera/vendor/rekordbox_pdb.cpp" "$here/src/tessera/vendor/rekordbox_pdb_rows.cpp" \
  "$here/src/formats/rekordbox/device_db.cpp" "$here/src/base/kaitai.cpp" "$here/src/base/text.cpp" \
  $(pkg-config --cflags --libs libutf8proc fmt) \
  -o "$out/vendor_pdb_fuzz"
echo "$out/vendor_pdb_fuzz"
