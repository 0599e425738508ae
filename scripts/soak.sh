#!/bin/sh
# The crash test for as long as asked. Players play all four games against the
# real server while it is killed with SIGKILL at random moments and restarted
# on the same database; after every restart no reservation may be left open
# and the ledger audit must hold. Prints one line per restart and, at the end,
# the kills survived and the plays checked.
#
#   make soak                     600 s
#   make soak SOAK_SECONDS=3600   longer
#   make soak SOAK_ENGINE=postgres
#                                 the PostgreSQL form: two servers on one
#                                 private PostgreSQL primary with a synchronous
#                                 standby, each reaching it through fault
#                                 proxies; one or the other killed, stalled or
#                                 partitioned while the other serves, and once
#                                 a failover to the standby (see
#                                 tests/e2e/multi_server_test.cpp); prints the
#                                 kills, stalls, partitions and failovers
#                                 survived
#   make soak SOAK_POWER_CUTS=5000
#                                 power cuts instead of kills, that many, on
#                                 a simulated disk under the real writer and
#                                 log layer (tests/database/power_cut_test.cpp)
#
# Exits with the test's status: 0 when money held through every kill.
set -eu
cd "$(dirname "$0")/.."

seconds=${SOAK_SECONDS:-600}
build=${BUILD:-build}
case $seconds in
    '' | *[!0-9]*)
        echo "SOAK_SECONDS must be a whole number of seconds, not '$seconds'" >&2
        exit 2
        ;;
esac

if [ -n "${SOAK_POWER_CUTS:-}" ]; then
    case $SOAK_POWER_CUTS in
        *[!0-9]*)
            echo "SOAK_POWER_CUTS must be a whole number of cuts, not '$SOAK_POWER_CUTS'" >&2
            exit 2
            ;;
    esac
    cmake --build "$build" --target test_database
    QUORSA_POWER_CUTS=$SOAK_POWER_CUTS exec "$build/tests/test_database" --gtest_filter='PowerCut*'
fi

case ${SOAK_ENGINE:-sqlite} in
    sqlite) filter='CrashTest.*' ;;
    postgres) filter='SeveralServers.MoneySurvivesKillsOfOneServerWhileTheOtherServes' ;;
    *)
        echo "SOAK_ENGINE must be sqlite or postgres, not '$SOAK_ENGINE'" >&2
        exit 2
        ;;
esac

cmake --build "$build" --target test_e2e
QUORSA_SOAK_SECONDS=$seconds exec "$build/tests/test_e2e" --gtest_filter="$filter"
