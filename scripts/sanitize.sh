#!/usr/bin/env bash
# Builds VELOR with AddressSanitizer and UndefinedBehaviorSanitizer into a library of its
# own and runs the whole test suite against it; the first report ends the run with an error.
# The system R is not sanitized, so the ASan runtime is preloaded, and the install skips
# the test load that would run without it. The sanitized objects are built from a copy of
# the sources in a scratch directory, never in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/scratch-library.sh
. scripts/scratch-library.sh

asan=$(g++ -print-file-name=libasan.so)
if [ ! -e "$asan" ]; then
  echo "sanitize: no libasan.so for g++" >&2
  exit 1
fi

# Division of floats by zero is left out: R relies on it for Inf and NaN.
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined"
flags="$flags -fno-sanitize=float-divide-by-zero -fno-sanitize-recover=all"
cat > "$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS

# A tarball given as the first argument is used as it is; otherwise one is built.
R_MAKEVARS_USER="$work/Makevars" scratch_install "${1:-}" --no-test-load
if ! grep -q -- "-fsanitize=address" "$work/install.log" ||
   ! ldd "$work/lib/VELOR/libs/VELOR.so" | grep -q libasan ||
   ! ldd "$work/lib/VELOR/libs/VELOR.so" | grep -q libubsan; then
  echo "sanitize: the library was not built with the sanitizers" >&2
  exit 1
fi

# Leaks are not checked: R keeps much of what it allocates until it exits.
export LD_PRELOAD="$asan"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export NOT_CRAN=true
# The instrumented build runs a few times slower: the tests' time limits stretch with it.
export VELOR_TEST_TIME_SCALE=4
export R_LIBS="$work/lib"
Rscript -e "$test_suite" 2>&1 | tee "$work/tests.log"
status=${PIPESTATUS[0]}
if grep -Eq "ERROR: AddressSanitizer|runtime error:" "$work/tests.log"; then
  echo "sanitize: sanitizer report above" >&2
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "sanitize: address and undefined-behaviour sanitizers: 0 reports"
