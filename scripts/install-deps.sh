#!/bin/sh
# Installs the Debian packages the build and the tests need, and only those
# that are missing, so that a second run is quick and needs no network
# (libncurses-dev for the terminal client, tmux for its end-to-end test;
# libpq-dev for the PostgreSQL ledger, postgresql for the tests that start a
# private PostgreSQL server).
set -eu
#
# `install-deps.sh fuzz` (scripts/fuzz.sh) also installs the compiler of the
# fuzz targets: clang 19 with its libFuzzer and sanitizer runtimes. Debian's
# default clang 14 cannot compile GCC 12's <expected> (its concepts support
# is too old for it); clang 19 can.
packages="g++ cmake ninja-build make pkg-config libssl-dev openssl libsqlite3-dev \
libcrypt-dev nlohmann-json3-dev googletest libgtest-dev \
libncurses-dev tmux libpq-dev postgresql"
if [ "${1:-}" = fuzz ]; then
  packages="$packages clang-19 libclang-rt-19-dev"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
