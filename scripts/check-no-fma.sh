#!/usr/bin/env bash
# Compiles the native core with fused multiply-add available (-O2 -mfma, and -O3
# -march=haswell) under g++ and, if present, clang++, and fails if the object code holds any
# FMA instruction. A control file without the source guard must show FMA, which proves the
# probe can see them. Then builds the package for this CPU at -O3 -march=native and runs
# the reference cases against it.
set -euo pipefail
cd "$(dirname "$0")/.."

r_include=$(Rscript -e 'cat(R.home("include"))')
rcpp_include=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fma='\bv?f(n?m(add|sub)|maddsub|msubadd)[0-9]*[sp][sd]\b'

cat > "$work/control.cpp" <<'CPP'
double axpy(double a, double x, double y) { return a * x + y; }
CPP

compilers=(g++)
for clang in clang++ clang++-14; do
  if command -v "$clang" >/dev/null 2>&1; then compilers+=("$clang"); break; fi
done
status=0
for cxx in "${compilers[@]}"; do
  for flags in "-O2 -mfma" "-O3 -march=haswell"; do
    # shellcheck disable=SC2086
    "$cxx" -std=gnu++14 $flags -fPIC -c "$work/control.cpp" -o "$work/control.o"
    if ! objdump -d "$work/control.o" | grep -Eq "$fma"; then
      echo "check-no-fma: $cxx $flags forms no FMA even in the control; the probe is blind" >&2
      exit 1
    fi
    for src in src/*.cpp; do
      obj="$work/$(basename "$src" .cpp).o"
      # shellcheck disable=SC2086
      "$cxx" -std=gnu++14 $flags -fPIC -I"$r_include" -I"$rcpp_include" -c "$src" -o "$obj"
      hits=$(objdump -d "$obj" | grep -Ec "$fma" || true)
      if [ "$hits" -ne 0 ]; then
        echo "check-no-fma: $cxx $flags: $hits FMA instructions in $src" >&2
        status=1
      fi
    done
    echo "check-no-fma: $cxx $flags: no FMA in src/*.cpp"
  done
done

# The same sources built for this CPU at -O3 -march=native must still reproduce the
# reference cases bit for bit.
lib="$work/lib"
mkdir -p "$lib"
printf 'CXXFLAGS = -O3 -march=native\nCXX14FLAGS = -O3 -march=native\nCXX11FLAGS = -O3 -march=native\n' > "$work/Makevars"
if R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --clean --no-test-load --library="$lib" . > "$work/install.log" 2>&1; then
  if R_LIBS="$lib" Rscript -e 'testthat::test_file("tests/testthat/test-reference_vectors.R",
                               package = "VELOR", load_package = "installed",
                               reporter = "summary", stop_on_failure = TRUE)'; then
    echo "check-no-fma: -O3 -march=native build reproduces the reference cases"
  else
    status=1
  fi
else
  cat "$work/install.log" >&2
  status=1
fi
exit $status
