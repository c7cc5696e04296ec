#!/usr/bin/env bash
# Runs the tests of the native code under valgrind's memcheck against a build of VELOR in a
# library of its own; any memcheck error fails the run. memcheck computes x87 long double
# in 64 bits, so the tests that check extended-precision results bit for bit skip
# themselves. memcheck slows R some fifty times: it runs the files that call every native
# routine directly, over their arguments' edges, the group passes among them; the rest of
# the suite is R code over the same calls, and runs under the sanitizers.
# VELOR_TEST_FILES="" runs it all.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/scratch-library.sh
. scripts/scratch-library.sh

# A tarball given as the first argument is used as it is; otherwise one is built.
scratch_install "${1:-}"

export NOT_CRAN=true
export VELOR_TEST_FILES=${VELOR_TEST_FILES-native|count_marginal|quadrature|reference_vectors|group_vector|threads|fit_blocks|latent_posterior}
# memcheck slows this process, but not the R subprocesses that some tests start (it does
# not trace children), and those tests wait for their subprocesses by the same scale: a
# small stretch covers the in-process limits and keeps the waits short of the subprocesses'
# work.
export VELOR_TEST_TIME_SCALE=3
export R_LIBS="$work/lib"
status=0
R -d "valgrind --error-exitcode=101 --suppressions=$PWD/scripts/valgrind.supp --track-origins=yes --leak-check=no --log-file=$work/valgrind.%p.log" \
  --vanilla --no-echo -e "$test_suite" || status=$?
if ! grep -q "ERROR SUMMARY" "$work"/valgrind.*.log 2>/dev/null; then
  echo "valgrind: memcheck wrote no error summary" >&2
  exit 1
fi
errors=$(cat "$work"/valgrind.*.log | sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' |
           awk '{ total += $1 } END { print total + 0 }')
if [ "$errors" -ne 0 ]; then
  cat "$work"/valgrind.*.log | grep -v "^==[0-9]*== *$" | head -n 200
  echo "valgrind: $errors memcheck errors" >&2
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "valgrind: memcheck: 0 errors"
