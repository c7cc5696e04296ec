#!/usr/bin/env bash
# Builds VELOR with AddressSanitizer and UndefinedBehaviorSanitizer into a library of its
# own and runs the whole test suite against it; the first report ends the run with an error.
# The system R is not sanitized, so the ASan runtime is preloaded, and the install skips
# the test load that would run without it. The sanitized objects are built from a copy of
# the sources in a scratch directory, never in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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

mkdir -p "$work/src" "$work/lib"
# A tarball given as the first argument is used as it is; otherwise one is built.
if [ $# -ge 1 ]; then
  cp "$1" "$work/src/"
else
  (cd "$work/src" && R CMD build --no-build-vignettes --no-manual "$root" >/dev/null)
fi
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --library="$work/lib" \
  "$work"/src/VELOR_*.tar.gz >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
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
export R_LIBS="$work/lib"
Rscript -e 'testthat::test_dir("tests/testthat", package = "VELOR", load_package = "installed",
                               reporter = "summary", stop_on_failure = TRUE)' \
  2>&1 | tee "$work/tests.log"
status=${PIPESTATUS[0]}
if grep -Eq "ERROR: AddressSanitizer|runtime error:" "$work/tests.log"; then
  echo "sanitize: sanitizer report above" >&2
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "sanitize: address and undefined-behaviour sanitizers: 0 reports"
