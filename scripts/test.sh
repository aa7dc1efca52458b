#!/usr/bin/env bash
# Sets up everything and runs the tests: installs the packages, starts the project's private
# Firebird server for the database tests (scripts/firebird-instance.sh; the machine's own server,
# if any, is left alone) and stops it again at the end if it was not running before, configures
# and builds the plain build and runs every test, then builds again under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit, OS and database tests and the in-process
# end-to-end tests there (the Firebird client is not instrumented; what it keeps for the life of
# the process is listed in scripts/lsan.supp), then builds under ThreadSanitizer and runs the
# unit, OS, database and end-to-end tests there (scripts/tsan.supp names the Firebird client's own
# reports). Warnings stop the builds when PELMAR_WERROR=ON is in the environment, as in CI.
#   scripts/test.sh [--no-sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh
. scripts/firebird-instance.sh
[ -n "$(fb_instance_pid)" ] || trap 'scripts/firebird-stop.sh' EXIT
scripts/firebird-start.sh
# The tests' client library, isql and embedded engine use the instance's configuration too.
fb_client_env

echo "== script tests"
status=0
scripts/test-hosts-ipv6.sh || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit 1

# The test builds carry line tables only (-g1): enough for every sanitizer report and backtrace
# to name file and line, at a sixth of the object size of full debug information and less
# compile and link time.
optimized_lines=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

echo "== plain build"
# The benchmarks are built in the Release build (build-rel), where they are measured.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${optimized_lines[@]}" \
  -DPELMAR_BENCH=OFF >/dev/null
ninja -C build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

if [ "${1:-}" != "--no-sanitize" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DPELMAR_SANITIZE=ON -DPELMAR_BENCH=OFF >/dev/null
  ninja -C build-asan -j"$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
    ctest --output-on-failure -j"$jobs" -L 'unit|os|db' -E 'EmbeddedTest\.' --timeout 300)
  # The in-process end-to-end tests (the service's main module in the test process, the tools or
  # the test as its peers), once, on the installation schema.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
    ctest --output-on-failure -j"$jobs" -L e2e -R '^(ContactID|HostileCore)' --timeout 300)
  # The embedded engine's tests without the leak check: this toolchain's LeakSanitizer aborts
  # while scanning the thread-local storage of the modules the engine loads.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0 \
    ctest --output-on-failure -j"$jobs" -L db -R 'EmbeddedTest\.' --timeout 300)

  echo "== ThreadSanitizer build"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${optimized_lines[@]}" \
    -DPELMAR_TSAN=ON -DPELMAR_BENCH=OFF >/dev/null
  ninja -C build-tsan -j"$jobs"
  tsan="suppressions=$root/scripts/tsan.supp allocator_may_return_null=1 halt_on_error=1 second_deadlock_stack=1"
  (cd build-tsan && TSAN_OPTIONS="$tsan" \
    ctest --output-on-failure -j"$jobs" -L 'unit|os|db|e2e' -E 'EmbeddedTest\.|^foreign\.' --timeout 600)
  # The embedded engine holds more locks at once than the deadlock detector can follow.
  (cd build-tsan && TSAN_OPTIONS="$tsan detect_deadlocks=0" \
    ctest --output-on-failure -j"$jobs" -L db -R 'EmbeddedTest\.' --timeout 600)
fi
