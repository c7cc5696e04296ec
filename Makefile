# Everyday commands. `make demo` and `make check` install what is missing first.
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := VELOR_$(VERSION).tar.gz

.PHONY: deps install test demo check check-arm64 fma-check sanitize valgrind bench mutants net-check document site site-check clean

deps:
	bash scripts/install-deps.sh

# From a built tarball, so that the vignette is installed too (vignette("velor")).
install: deps
	tmp=$$(mktemp -d) && (cd $$tmp && R CMD build --no-manual "$(CURDIR)" >/dev/null) && \
	  R CMD INSTALL --no-multiarch $$tmp/$(TARBALL); status=$$?; rm -rf $$tmp; exit $$status

# The test suite alone, against this tree installed (objects already built are reused), with
# every test on (NOT_CRAN=true); a faster round than `make check`.
test: deps
	R CMD INSTALL --no-multiarch . >/dev/null
	cd tests/testthat && NOT_CRAN=true Rscript -e 'testthat::test_dir(".", package = "VELOR", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)'

# The worked examples: the seeds fit, its summary, the test of the interaction, and its
# plot written to seeds-fit.png; then the herds of cbpp with a random intercept per herd, and
# a random slope per herd and broods nested in locations.
demo: install
	Rscript -e 'demo("seeds", package = "VELOR", ask = FALSE); demo("herds", package = "VELOR", ask = FALSE); demo("effects", package = "VELOR", ask = FALSE)'

# R CMD check of the built tarball, tests included (NOT_CRAN=true runs them all).
check: deps
	rm -rf VELOR.Rcheck $(TARBALL)
	R CMD build --no-manual .
	NOT_CRAN=true _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  R CMD check --as-cran --no-manual $(TARBALL)

# The test suite on aarch64 Linux (long double is binary128 there) under qemu's user-mode
# emulation, in an arm64 Debian root made with debootstrap; as root. Slow: see the README.
check-arm64:
	bash scripts/check-arm64.sh

# Compiles the core with FMA available and fails if any fused multiply-add is emitted;
# then checks that a -march=native build reproduces the reference cases bit for bit.
fma-check: deps
	bash scripts/check-no-fma.sh

# The test suite against an AddressSanitizer and UndefinedBehaviorSanitizer build, and
# under valgrind's memcheck; each fails on the first report.
sanitize: deps
	bash scripts/sanitize.sh

valgrind: deps
	bash scripts/valgrind.sh

# Fits on shards with workers on other hosts (network namespaces on a bridge, as root):
# the one-process estimates with and without 20 ms of delay on each link, and under a host
# cut off and left cut, a cut that heals, and a worker killed in each pass.
net-check: install
	bash scripts/net-check.sh 3 0
	bash scripts/net-check.sh 3 20

# The benchmark suite: prints its tables and writes them to bench/results.md (about 20
# minutes; `Rscript bench/run.R quick` is a shorter trial run).
bench: install
	bash scripts/install-deps.sh bench glmmTMB GLMMadaptive
	Rscript bench/run.R

# Realistic single faults in R/ and src/, one at a time, each against the whole suite;
# fails unless at least 95% of them are caught (over an hour on two cores).
mutants: deps
	Rscript scripts/mutants.R

# Regenerates NAMESPACE and man/ from the roxygen comments.
document: install
	bash scripts/install-deps.sh roxygen2
	Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# The documentation site, built into docs/ from the installed package without the network
# (pkgdown: the README as home page, the help grouped by concern, the vignette, the
# benchmarks and NEWS.md); then its pages opened in headless Chromium, failing on a blank
# page, a broken local link or a resource that does not load (screenshots in site-check/).
site: deps
	bash scripts/site.sh build

site-check: site
	bash scripts/site.sh check

clean:
	rm -rf VELOR.Rcheck $(TARBALL) src/*.o src/*.so seeds-fit.png docs site-check
