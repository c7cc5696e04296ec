#!/usr/bin/env bash
# Installs the R packages that building, checking and the worked example need, if missing.
# Debian's prebuilt r-cran-* packages are the fast path (as root, with apt); whatever is
# still missing then comes from the repository that R is configured with. Extra package
# names given as arguments are installed too (`make document` asks for roxygen2).
set -euo pipefail

# Everything in DESCRIPTION's Imports and Suggests outside base R, so that the check runs
# every test.
packages=(Rcpp testthat statmod lme4 callr broom car emmeans estimability generics progressr
          tibble performance knitr rmarkdown mirai "$@")

missing_packages() {
  Rscript -e 'args <- commandArgs(TRUE)
              cat(args[!vapply(args, requireNamespace, logical(1), quietly = TRUE)])' \
    "${packages[@]}"
}

# valgrind for the memcheck job, from apt when it is missing and we are root.
if ! command -v valgrind >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] &&
   command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind ||
    echo "install-deps: apt could not install valgrind"
fi

# pandoc, which rmarkdown needs to build the vignette, and qpdf, which R CMD check --as-cran
# needs for the vignette's directory, from apt likewise.
for tool in pandoc qpdf; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] &&
     command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$tool" ||
      echo "install-deps: apt could not install $tool"
  fi
done

# DHARMa, for the tests of simulated residuals, into a scratch library of its own.
bash "$(dirname "$0")/install-dharma.sh"

missing=$(missing_packages)
if [ -z "$missing" ]; then
  echo "install-deps: all R packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq || true
  # Only the packages that Debian has: one unknown name makes apt-get refuse the whole list,
  # which would send every package to a build from source.
  debs=()
  for pkg in $missing; do
    deb="r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"
    policy=$(apt-cache policy "$deb" 2>/dev/null || true)
    if echo "$policy" | grep -Eq 'Candidate: [0-9]'; then debs+=("$deb"); fi
  done
  if [ "${#debs[@]}" -gt 0 ]; then
    echo "install-deps: apt-get install ${debs[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" ||
      echo "install-deps: apt could not install all of them; trying R's repository"
  fi
  missing=$(missing_packages)
fi

if [ -n "$missing" ]; then
  echo "install-deps: install.packages($missing)"
  # shellcheck disable=SC2086
  Rscript -e 'lib <- .libPaths()[1]
              if (file.access(lib, 2) != 0) {
                # Not root: the user library, which R puts on the path once it exists.
                lib <- path.expand(Sys.getenv("R_LIBS_USER"))
                dir.create(lib, recursive = TRUE, showWarnings = FALSE)
              }
              install.packages(commandArgs(TRUE), lib = lib)' $missing
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    echo "install-deps: still missing: $missing" >&2
    exit 1
  fi
fi
echo "install-deps: done"
