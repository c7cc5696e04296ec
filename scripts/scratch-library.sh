# scratch-library.sh: sourced by the sanitizer and memcheck jobs, from the repository's top.
# Makes `work`, a scratch directory removed on exit; `scratch_install TARBALL [FLAGS...]`
# installs VELOR into $work/lib from TARBALL (or, if it is empty, from a tarball built from
# this tree) with the extra R CMD INSTALL flags given; `test_suite` is the R expression that
# runs the test suite against the installed package: all of it, or the files whose names
# match the regular expression in $VELOR_TEST_FILES.
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scratch_install() {
  local tarball=$1
  shift
  mkdir -p "$work/src" "$work/lib"
  if [ -n "$tarball" ]; then
    cp "$tarball" "$work/src/"
  else
    (cd "$work/src" && R CMD build --no-build-vignettes --no-manual "$root" >/dev/null)
  fi
  R CMD INSTALL "$@" --library="$work/lib" "$work"/src/VELOR_*.tar.gz \
    >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    return 1
  }
}

test_suite='files <- Sys.getenv("VELOR_TEST_FILES")
            testthat::test_dir("tests/testthat", package = "VELOR", load_package = "installed",
                               filter = if (nzchar(files)) files,
                               reporter = "summary", stop_on_failure = TRUE)'
