#!/usr/bin/env bash
# Installs DHARMa, for the tests of simulated residuals, into a scratch library of its own
# (tools::R_user_dir("VELOR", "cache")/dharma-library), never into R's: DHARMa needs qgam,
# and qgam needs mgcv >= 1.9, whose current versions ask for a newer R than this one; the
# last mgcv that this R accepts, 1.9-1, comes from the repository's archive of mgcv, and
# lives only in the scratch library, beside the system's own mgcv. qgam's own imports
# (shiny, plyr, doParallel) and DHARMa's (ape, lmtest) come from Debian where we are root.
# Failing to install is not an error: the tests then say why they skip.
set -uo pipefail

library_dir=$(Rscript -e 'cat(file.path(tools::R_user_dir("VELOR", "cache"), "dharma-library"))')
if [ -f "$library_dir/DHARMa/DESCRIPTION" ]; then
  echo "install-dharma: DHARMa present in $library_dir"
  exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for deb in r-cran-shiny r-cran-plyr r-cran-doparallel r-cran-ape r-cran-lmtest; do
    if ! dpkg -s "$deb" >/dev/null 2>&1; then debs+=("$deb"); fi
  done
  if [ "${#debs[@]}" -gt 0 ]; then
    apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" ||
      echo "install-dharma: apt could not install ${debs[*]}"
  fi
fi

mkdir -p "$library_dir"
Rscript -e '
  lib <- commandArgs(TRUE)[1]
  repo <- getOption("repos")[["CRAN"]]
  archived <- paste0(repo, "/src/contrib/Archive/mgcv/mgcv_1.9-1.tar.gz")
  ok <- tryCatch({
    utils::install.packages(archived, repos = NULL, type = "source", lib = lib, quiet = TRUE)
    .libPaths(c(lib, .libPaths()))
    utils::install.packages(c("gap.datasets", "gap", "qgam", "DHARMa"), lib = lib, repos = repo,
                            quiet = TRUE, dependencies = c("Depends", "Imports", "LinkingTo"))
    file.exists(file.path(lib, "DHARMa", "DESCRIPTION"))
  }, error = function(e) FALSE)
  cat("install-dharma:", if (ok) "DHARMa installed in" else "DHARMa could not be installed in",
      lib, "\n")' "$library_dir" || echo "install-dharma: the install failed"
exit 0
