#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy (which says what it checks and why) over every
# source file of src/, with the compile commands of a configured build; any finding fails.
#   scripts/tidy.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json is missing; configure that build first" >&2
  exit 1
fi
# The build's gcc-only warning options are unknown to clang's front end.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-unknown-warning-option \
  "^$(pwd)/src/"
