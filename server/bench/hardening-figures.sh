#!/usr/bin/env bash
# Prints the figures of the hardened server: legitimate requests answered
# while 64 clients trickle, the resident size around four million-line header
# floods, and the throughput of 200 concurrent 1 MB uploads. The figures come
# from the test binaries' own report lines; run on an otherwise idle machine.
#
#   server/bench/hardening-figures.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-3}
tests="$build/server/tests"
"$tests/server_tests" --gtest_filter='Hardening.SlowClientsDoNotStarveOthers:Hardening.AMillionHeaderLinesAreRefusedEarly' |
    grep -E '^\[(slow-clients|header-flood)\]|FAILED' || true
for _ in $(seq "$runs"); do
    "$tests/server_load_test" | grep -E '^\[load\]|FAILED' || true
done
