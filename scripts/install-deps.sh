#!/bin/sh
# Installs the Debian packages the build and the tests need, and only those
# that are missing, so that a second run is quick and needs no network.
set -eu
packages="g++ cmake ninja-build make pkg-config libssl-dev openssl libsqlite3-dev \
libcrypt-dev uuid-dev nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev"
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
