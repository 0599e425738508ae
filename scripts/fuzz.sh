#!/bin/sh
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each one for
# FUZZ_SECONDS seconds (30 unless set) from its seed corpus in fuzz/corpus/.
#
#   make fuzz                     every target, 30 s each
#   make fuzz FUZZ_SECONDS=600    longer
#   FUZZ_TARGETS="line_buffer parse_args" ./scripts/fuzz.sh
#
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>/, never into
# the repository. An input that crashes a target, trips a sanitizer, leaks or
# runs for more than 10 s is saved as build-fuzz/artifacts/<target>-crash-...
# (or leak-, timeout-), and the script then exits with status 1. Replay one
# with: build-fuzz/fuzz/fuzz_<target> <file>
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}
targets=${FUZZ_TARGETS:-"line_buffer handle_message roulette_bets crash_round blackjack_hand parse_args proxy_header"}

./scripts/install-deps.sh fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
    -DQUORSA_FUZZ=ON -DQUORSA_SANITIZE=address,undefined -DBUILD_TESTING=OFF
fi
cmake --build "$build" -j "$jobs" --target fuzz_targets

dict_of() {
  case "$1" in
    handle_message) echo fuzz/dict/handle_message.dict ;;
    roulette_bets | crash_round | blackjack_hand) echo fuzz/dict/json.dict ;;
    parse_args) echo fuzz/dict/parse_args.dict ;;
    *) echo "" ;;
  esac
}

mkdir -p "$build/artifacts"
scratch=""
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
summary=""
failed=""
for target in $targets; do
  corpus="$build/corpus/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$corpus"
  dict=$(dict_of "$target")
  echo "== fuzz_$target for ${seconds} s"
  status=0
  # The handle_message target's database goes to a directory of this run
  # (on tmpfs when there is one), removed whatever the outcome.
  scratch=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/quorsa-fuzz-XXXXXX")
  QUORSA_FUZZ_DIR="$scratch" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 ${dict:+-dict="$dict"} -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$target FAILED (status $status); the end of its log ($log):"
    tail -n 60 "$log"
    failed="$failed $target"
    summary="$summary
  $target: FAILED"
  else
    echo "fuzz_$target: ${runs:-?}"
    summary="$summary
  $target: ${runs:-?}"
  fi
done

echo "Fuzzing summary:$summary"
if [ -n "$failed" ]; then
  echo "Fuzz targets that failed:$failed (inputs in $build/artifacts/)"
  exit 1
fi
