#!/usr/bin/env bash
# Makes the committed seed corpora again: builds the seed generator and the fuzz targets with
# clang (build-fuzz/), writes the seeds from the project's real inputs (tests/fuzz/FuzzSeeds.cpp)
# and merges them into tests/fuzz/corpus/<target>/ with libFuzzer's -merge=1, which keeps only
# the inputs that add coverage. Inputs named regression-* (what the fuzzers found) are kept.
#   tests/fuzz/make-corpora.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMAR_FUZZ=ON -DPELMAR_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^pelmar_fuzz(\([A-Za-z0-9]*_fuzz\) .*/\1/p' tests/fuzz/CMakeLists.txt)
fi
ninja -C "$build" -j1 fuzz_seeds "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/fuzz/fuzz_seeds" . "$work/seeds"
for t in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/$t
  mkdir -p "$work/$t" "$corpus"
  find "$corpus" -maxdepth 1 -name 'regression-*' -exec cp {} "$work/$t/" \;
  # Every seed and kept input must pass the target first: a merge would drop one that crashes.
  "$build/tests/fuzz/$t" -runs=0 -artifact_prefix="$work/" "$work/$t" "$work/seeds/$t" \
    >"$work/$t.log" 2>&1 || { tail -n 30 "$work/$t.log" >&2; exit 1; }
  "$build/tests/fuzz/$t" -merge=1 -artifact_prefix="$work/" "$work/$t" "$work/seeds/$t" \
    >"$work/$t.log" 2>&1 || { tail -n 20 "$work/$t.log" >&2; exit 1; }
  rm -rf "$corpus"
  cp -r "$work/$t" "$corpus"
  echo "$t: $(find "$corpus" -type f | wc -l) files, $(du -sh --apparent-size "$corpus" | cut -f1)"
done
