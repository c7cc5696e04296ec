#!/usr/bin/env bash
# Replaces the test fixture of reference vectors with the file given as argument (a list
# of cases, each with the routine, its arguments and the exact result or error message),
# after checking that it parses and that every case names one of the four routines.
set -euo pipefail
cd "$(dirname "$0")/.."
source_file=${1:?usage: scripts/update-reference-vectors.sh VECTORS.R}
fixture=tests/testthat/fixtures/reference-vectors.R
Rscript -e 'cases <- source(commandArgs(TRUE)[1], local = new.env())$value
            routines <- c("gh_log_weights", "mean_log_relative", "count_log_hy_adaptive",
                          "count_moments_adaptive")
            stopifnot(is.list(cases), length(cases) > 0,
                      all(vapply(cases, function(case) case$routine %in% routines, NA)),
                      all(vapply(cases, function(case) xor(is.null(case$value), is.null(case$error)), NA)))
            cat(length(cases), "cases\n")' "$source_file"
cp "$source_file" "$fixture"
echo "update-reference-vectors: $fixture replaced; run the tests to see what changed"
