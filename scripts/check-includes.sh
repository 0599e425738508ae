#!/bin/sh
# Checks the layering of src/ at the level of #include, so that a module
# cannot even see a header of a module it must not use (every module's
# include directory is all of src/, so the link alone would only catch what
# is called, not what is included). Also checks that the game model headers
# (src/slots.hpp, roulette.hpp, crash.hpp, blackjack.hpp), whose names the
# server's game headers share, are included with angle brackets outside the
# top of src/: a quoted "crash.hpp" binds first to a file of that name beside
# the including file.
#
# Exits 1 and names every offending line; prints nothing when all hold.
set -eu
cd "$(dirname "$0")/.."

# The module of a path under src/.
module_of() {
  case "$1" in
    random.* | json_record.* | console.* | utf8.* | words.hpp | decimal.hpp | saturating.hpp) echo support ;;
    protocol.*) echo protocol ;;
    slots.* | roulette.* | crash.* | blackjack.*) echo models ;;
    fairness.*) echo fairness ;;
    replies.*) echo replies ;;
    requests.*) echo requests ;;
    server/games/*) echo games ;;
    server/database/*) echo database ;;
    server/core/*) echo core ;;
    server/setup/*) echo setup ;;
    server/metrics.*) echo metrics ;;
    bin/server/*) echo server_program ;;
    bin/ledger_audit/*) echo ledger_audit ;;
    bin/admin/*) echo admin_program ;;
    client/*) echo client ;;
    bin/client/*) echo client_program ;;
    *) echo unknown ;;
  esac
}

# The modules each module may include, itself included.
allowed() {
  case "$1" in
    support) echo "support" ;;
    protocol) echo "support protocol" ;;
    models) echo "support models" ;;
    fairness) echo "support models fairness" ;;
    replies) echo "support models replies" ;;
    requests) echo "requests" ;;
    games) echo "support models replies games" ;;
    database) echo "support database" ;;
    metrics) echo "metrics" ;;
    core) echo "support models fairness replies requests games database metrics core" ;;
    setup) echo "support protocol setup" ;;
    server_program) echo "support protocol models fairness games database metrics core setup server_program" ;;
    ledger_audit) echo "support database ledger_audit" ;;
    admin_program) echo "support protocol database core admin_program" ;;
    client) echo "support protocol models fairness replies requests client" ;;
    client_program) echo "support protocol models fairness replies requests client client_program" ;;
  esac
}

status=0
for file in $(find src -name '*.cpp' -o -name '*.hpp' | sort); do
  from=$(module_of "${file#src/}")
  if [ "$from" = unknown ]; then
    echo "$file: belongs to no module; add it to scripts/check-includes.sh"
    status=1
    continue
  fi
  grep -n '^#include ["<][a-z_/]*\.hpp[">]' "$file" | while IFS= read -r line; do
    number=${line%%:*}
    target=$(echo "$line" | sed 's/^[0-9]*:#include [<"]\([^">]*\)[">].*/\1/')
    [ -e "src/$target" ] || continue  # a system header
    to=$(module_of "$target")
    case " $(allowed "$from") " in
      *" $to "*) ;;
      *) echo "$file:$number: $from may not include $target ($to)"; echo fail >&3 ;;
    esac
    case "$file:$line" in
      src/*/*:*'#include "slots.hpp"'* | src/*/*:*'#include "roulette.hpp"'* | \
      src/*/*:*'#include "crash.hpp"'* | src/*/*:*'#include "blackjack.hpp"'*)
        echo "$file:$number: include the game model as <$target>"; echo fail >&3 ;;
    esac
  done 3>>"${TMPDIR:-/tmp}/check-includes.$$"
done
if [ -s "${TMPDIR:-/tmp}/check-includes.$$" ]; then status=1; fi
rm -f "${TMPDIR:-/tmp}/check-includes.$$"
exit $status
