#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (build-fuzz/, the fuzz targets only) and
# runs each with its dictionary (tests/fuzz/<target>.dict), FUZZ_JOBS targets at a time
# (default 2).
#
#   scripts/fuzz.sh [--coverage] SECONDS [TARGET...]
#     A campaign: each target (default: all) runs for SECONDS on its working corpus
#     fuzz-out/<target>/corpus/, which starts as a copy of the committed corpus
#     (tests/fuzz/corpus/<target>/) and keeps what earlier campaigns found. Crash, leak,
#     out-of-memory and time-out inputs go to fuzz-out/<target>/, the log to
#     fuzz-out/<target>/log.txt. Prints per target the executions, libFuzzer's coverage (cov:
#     edges, ft: features, corpus size) and any such file. With --coverage the targets are then
#     built with clang's source coverage (build-fuzz-cov/) and run once over their working
#     corpora, and the line coverage of the sources under src/ and tools/ that each links is
#     printed (fuzz-out/<target>/coverage.txt, HTML in fuzz-out/<target>/coverage/).
#   scripts/fuzz.sh --ci [SECONDS]
#     The CI stage: every target for SECONDS (default 30) on its committed corpus, which stays
#     as it is (new inputs go to a scratch directory).
#
# Every run has leak detection on and fails on a crash, a leak, more than 2048 MB of memory, one
# allocation of more than 1024 MB, or one input that takes more than 25 s. Exits 1 when a target
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=campaign
coverage=0
case "${1:-}" in
  --ci) mode=ci; shift ;;
  --coverage) coverage=1; shift ;;
esac
if [ "$mode" = ci ]; then
  seconds=${1:-30}
  [ $# -le 1 ] || { echo "usage: scripts/fuzz.sh --ci [SECONDS]" >&2; exit 2; }
  targets=()
else
  [ $# -ge 1 ] || { echo "usage: scripts/fuzz.sh [--coverage] SECONDS [TARGET...]" >&2; exit 2; }
  seconds=$1
  shift
  targets=("$@")
fi
jobs=${FUZZ_JOBS:-2}
build=build-fuzz
out=fuzz-out

if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^pelmar_fuzz(\([A-Za-z0-9]*_fuzz\) .*/\1/p' tests/fuzz/CMakeLists.txt)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMAR_FUZZ=ON -DPELMAR_BENCH=OFF >/dev/null
ninja -C "$build" -j"$jobs" "${targets[@]}"

limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25 -detect_leaks=1)
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"

# Runs one target; its log and findings go to $out/<target>/.
run() {
  local t=$1 dir=$out/$1 corpus=tests/fuzz/corpus/$1 dict=()
  mkdir -p "$dir"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/oom-* "$dir"/timeout-* "$dir"/slow-unit-*
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  local dirs=()
  if [ "$mode" = ci ]; then
    # New inputs land in the first directory: a scratch one, so the committed corpus stays.
    rm -rf "$dir/scratch"
    mkdir -p "$dir/scratch"
    dirs=("$dir/scratch")
    [ -d "$corpus" ] && dirs+=("$corpus")
  else
    mkdir -p "$dir/corpus"
    [ -d "$corpus" ] && cp -n "$corpus"/* "$dir/corpus/" 2>/dev/null || true
    dirs=("$dir/corpus")
  fi
  local status=0
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "${limits[@]}" \
    "${dict[@]}" -artifact_prefix="$dir/" "${dirs[@]}" >"$dir/log.txt" 2>&1 || status=$?
  echo "$status" >"$dir/status"
  [ "$mode" != ci ] || rm -rf "$dir/scratch"
}

# One line per target: executions, coverage and findings.
report() {
  local t=$1 dir=$out/$1 status
  status=$(cat "$dir/status")
  local runs stats findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -n 1)
  stats=$(grep -E '^#[0-9]+' "$dir/log.txt" | grep -o 'cov: [0-9]* ft: [0-9]* corp: [^ ]*' |
    tail -n 1 || true)
  findings=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \
    -o -name 'timeout-*' \) | sort | tr '\n' ' ')
  printf '%-30s %10s runs  %-40s %s\n' "$t" "${runs:-?}" "${stats:-no coverage line}" \
    "$([ "$status" = 0 ] && echo ok || echo "FAILED (exit $status) $findings")"
  if [ "$status" != 0 ]; then
    grep -E 'ERROR|SUMMARY|invariant broken|Test unit written|Base64' "$dir/log.txt" | head -n 20 |
      sed 's/^/    /'
    return 1
  fi
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time ($mode)"
running=0
for t in "${targets[@]}"; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  report "$t" || failed=1
done

if [ "$coverage" = 1 ]; then
  cov=build-fuzz-cov
  echo "== line coverage of src/ and tools/ over the working corpora ($cov/)"
  CC=clang CXX=clang++ cmake -S . -B "$cov" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELMAR_FUZZ=ON -DPELMAR_BENCH=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  ninja -C "$cov" -j"$jobs" "${targets[@]}"
  for t in "${targets[@]}"; do
    dir=$out/$t
    rm -rf "$dir/profraw" "$dir/coverage"
    LLVM_PROFILE_FILE="$dir/profraw/%p.profraw" "$cov/tests/fuzz/$t" -runs=0 "${limits[@]}" \
      "$dir/corpus" >"$dir/coverage-run.txt" 2>&1 || true
    llvm-profdata merge -sparse "$dir"/profraw/*.profraw -o "$dir/coverage.profdata"
    llvm-cov report "$cov/tests/fuzz/$t" -instr-profile="$dir/coverage.profdata" \
      "$root/src" "$root/tools" >"$dir/coverage.txt"
    llvm-cov show -format=html -output-dir="$dir/coverage" "$cov/tests/fuzz/$t" \
      -instr-profile="$dir/coverage.profdata" "$root/src" "$root/tools" >/dev/null
    awk -v t="$t" '$1 == "TOTAL" {
      printf "%-30s lines %d of %d covered (%s), functions %s, regions %s\n", t, $8 - $9, $8, $10, $7, $4
    }' "$dir/coverage.txt"
  done
fi
exit "$failed"
