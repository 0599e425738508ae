#!/bin/sh
# Further checks of CI after `make test`; any failure makes the script, and so
# .ci/run, exit with status 1 (after all three checks have run):
#
# 1. every fuzz target for FUZZ_SECONDS (45) seconds: scripts/fuzz.sh, clang
#    with AddressSanitizer and UndefinedBehaviorSanitizer, in build-fuzz/;
# 2. the whole test suite built with AddressSanitizer and
#    UndefinedBehaviorSanitizer, in build-asan/;
# 3. the concurrency and end-to-end tests (the test programs that start
#    threads or the server) built with ThreadSanitizer, in build-tsan/.
#
# A sanitized program, a test or the server a test started, ends at its first
# report with status 86 (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS below):
# the test fails, and the end-to-end harness fails a test whose server ended
# so. AddressSanitizer and ThreadSanitizer also write each report into
# <build>/sanitizer-logs/, which must stay empty. (UndefinedBehaviorSanitizer
# reports to standard error only.) Nothing is suppressed.
#
# Each build directory is configured once and reused, so a second run only
# rebuilds what changed.
set -eu
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
root=$(pwd)
started=$(date +%s)
failed=""

step() {
  echo
  echo "== $1 (at $(($(date +%s) - started)) s)"
}

configure() {
  build=$1
  sanitize=$2
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORSA_SANITIZE="$sanitize"
  fi
}

# A fresh, empty directory for the reports of one build.
fresh_logs() {
  rm -rf "$1"
  mkdir -p "$1"
}

# Prints the reports left in a log directory; false when there is one.
no_reports() {
  found=0
  for report in "$1"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "--- sanitizer report $report:"
    cat "$report"
  done
  [ "$found" -eq 0 ]
}

# ---- 1. fuzzing ----
step "fuzz targets, ${FUZZ_SECONDS:-45} s each"
FUZZ_SECONDS=${FUZZ_SECONDS:-45} ./scripts/fuzz.sh || failed="$failed fuzzing"

# ---- 2. AddressSanitizer and UndefinedBehaviorSanitizer ----
step "the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-asan address,undefined
logs="$root/build-asan/sanitizer-logs"
fresh_logs "$logs"
if cmake --build build-asan -j "$jobs"; then
  ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:check_initialization_order=1:log_path=$logs/asan" \
  UBSAN_OPTIONS="halt_on_error=1:exitcode=86:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" || failed="$failed asan-tests"
  no_reports "$logs" || failed="$failed asan-reports"
else
  failed="$failed asan-build"
fi

# ---- 3. ThreadSanitizer ----
step "the concurrency and end-to-end tests under ThreadSanitizer"
configure build-tsan thread
logs="$root/build-tsan/sanitizer-logs"
fresh_logs "$logs"
# The test programs whose tests start threads or the server.
tsan_tests="test_support test_games test_database test_program test_e2e"
if cmake --build build-tsan -j "$jobs" --target $tsan_tests; then
  # Only these programs are built: the placeholders ctest keeps for the
  # others are left out.
  TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:log_path=$logs/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '_NOT_BUILT$' || failed="$failed tsan-tests"
  no_reports "$logs" || failed="$failed tsan-reports"
else
  failed="$failed tsan-build"
fi

step "done"
if [ -n "$failed" ]; then
  echo "CI checks FAILED:$failed"
  exit 1
fi
echo "CI checks passed: fuzzing, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer"
