#!/usr/bin/env bash
# Runs the test suite on aarch64 Linux, where long double is IEEE binary128 (done in
# software), under qemu's user-mode emulation: an arm64 Debian root made by debootstrap from
# the Debian mirror this machine's apt uses, with R, the build tools and the package's
# dependencies from Debian's packages. Prints the suite's counts, the time it took, and the
# worst difference of the four routines from the reference values.
#
# The root is kept (in /var/tmp/velor-arm64-root, or $ARM64_ROOT) so that a second run
# starts at once.
# Needs root, for apt, debootstrap and chroot.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
arm_root=${ARM64_ROOT:-/var/tmp/velor-arm64-root}
if [ "$(id -u)" -ne 0 ]; then
  echo "check-arm64: must run as root (apt, debootstrap and chroot)" >&2
  exit 1
fi
started=$(date +%s)

if ! command -v debootstrap >/dev/null || ! [ -e /usr/bin/qemu-aarch64-static ]; then
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    debootstrap qemu-user-static binfmt-support >/dev/null
fi
# The kernel must hand aarch64 programs to qemu.
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  update-binfmts --enable qemu-aarch64 2>/dev/null ||
    update-binfmts --import qemu-aarch64 >/dev/null
fi

# The mirror and release of this machine's own Debian sources.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
fi
release=$(. /etc/os-release && echo "$VERSION_CODENAME")

packages="r-base-core r-base-dev r-cran-rcpp r-cran-testthat r-cran-statmod r-cran-lme4 r-cran-callr"
if [ ! -x "$arm_root/usr/bin/Rscript" ]; then
  echo "check-arm64: building an arm64 $release root in $arm_root"
  debootstrap --arch=arm64 --variant=minbase "$release" "$arm_root" "$mirror" \
    >"$top/arm64-debootstrap.log" 2>&1
  cp /etc/resolv.conf "$arm_root/etc/resolv.conf"
  chroot "$arm_root" apt-get update -qq
  # shellcheck disable=SC2086
  chroot "$arm_root" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends $packages >/dev/null
fi
echo "check-arm64: root ready after $(( $(date +%s) - started )) s"

# The package, built here and installed there.
work=$(mktemp -d)
trap 'rm -rf "$work"; umount "$arm_root/proc" 2>/dev/null || true' EXIT
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$top" >/dev/null)
rm -rf "$arm_root/velor"
mkdir -p "$arm_root/velor"
cp "$work"/VELOR_*.tar.gz "$arm_root/velor/"
tar -xzf "$work"/VELOR_*.tar.gz -C "$arm_root/velor"
mountpoint -q "$arm_root/proc" || mount -t proc proc "$arm_root/proc"
chroot "$arm_root" sh -c 'R CMD INSTALL /velor/VELOR_*.tar.gz' >"$top/arm64-install.log" 2>&1 || {
  tail -n 40 "$top/arm64-install.log"
  exit 1
}
installed=$(date +%s)

status=0
# Emulation runs some ten times slower: the tests' bounds on elapsed time stretch with it.
chroot "$arm_root" env NOT_CRAN=true VELOR_TEST_TIME_SCALE=15 Rscript -e '
  results <- as.data.frame(testthat::test_dir("/velor/VELOR/tests/testthat", package = "VELOR",
                                              load_package = "installed", reporter = "summary",
                                              stop_on_failure = FALSE))
  cat(sprintf("check-arm64: %d passed, %d failed, %d skipped\n", sum(results$passed),
              sum(results$failed) + sum(results$error), sum(results$skipped)))
  quit(status = if (sum(results$failed) + sum(results$error) > 0) 1L else 0L)
' 2>&1 | tee "$top/arm64-tests.log" || status=1
tested=$(date +%s)

# The worst difference of the four routines from the reference values, relative to the
# value (absolute below 1), over the cases with a value.
chroot "$arm_root" Rscript -e '
  library(VELOR)
  routines <- list(gh_log_weights = VELOR:::velor_gh_log_weights_cpp,
                   mean_log_relative = VELOR:::velor_mean_log_relative_cpp,
                   count_log_hy_adaptive = VELOR:::velor_count_log_hy_adaptive_cpp,
                   count_moments_adaptive = VELOR:::velor_count_moments_adaptive_cpp)
  cases <- source("/velor/VELOR/tests/testthat/fixtures/reference-vectors.R")$value
  worst <- 0
  for (case in Filter(function(case) is.null(case$error), cases)) {
    value <- unlist(do.call(routines[[case$routine]], unname(case$args)))
    expected <- unlist(case$value)
    finite <- is.finite(expected)
    worst <- max(worst, abs(value[finite] - expected[finite]) / pmax(1, abs(expected[finite])))
  }
  cat(sprintf("check-arm64: long double has %d digits; worst difference from the reference values %.3g\n",
              VELOR:::velor_numerics_cpp()$long_double_digits, worst))
'
echo "check-arm64: install $(( installed - started )) s, tests $(( tested - installed )) s"
exit "$status"
