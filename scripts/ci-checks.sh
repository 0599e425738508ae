#!/bin/sh
# Further checks of CI after `make test`.
set -eu
