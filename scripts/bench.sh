#!/bin/sh
# The load benchmark of `make bench`: starts the Release server of build/ in a
# fresh temporary directory and measures it over TLS against the disk's own
# limit (throughput, push lateness, idle cost, logins). Arguments are passed
# on: scripts/bench.sh --quick for short windows, --only idle for one step,
# --keep to keep the directory with the server logs (see --help).
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
echo "\$ make bench   ($(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'))"
exec "./$BUILD/bench/quorsa-bench" --server "./$BUILD/server" "$@"
