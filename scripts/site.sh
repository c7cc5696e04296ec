#!/usr/bin/env bash
# The documentation site: `site.sh build` (make site) builds it into docs/ from this tree,
# installed into a scratch library (the session's libraries are left as they are), without
# the network; `site.sh check` (make site-check) opens its pages in
# headless Chromium (scripts/site-check.py), then shows that the check itself fails on a
# copy of the site with a missing style sheet, a broken link and a blank page.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the site needs: Font Awesome's icons for the pages, Chromium and Python
# for the check. From apt when missing and we are root.
apt_install() {
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" ||
      echo "site: apt could not install $*"
  fi
}

case "${1:-}" in
  build)
    bash scripts/install-deps.sh pkgdown
    [ -d /usr/share/fonts-font-awesome ] || apt_install fonts-font-awesome
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    R CMD INSTALL --no-multiarch --no-test-load -l "$scratch" . > "$scratch/install.log" 2>&1 ||
      { tail -n 40 "$scratch/install.log"; echo "site: the package did not install"; exit 1; }
    R_LIBS="$scratch${R_LIBS:+:$R_LIBS}" Rscript scripts/site.R
    ;;
  check)
    command -v chromium >/dev/null 2>&1 || apt_install chromium
    command -v python3 >/dev/null 2>&1 || apt_install python3
    python3 scripts/site-check.py docs

    # The check must catch what it is for: on a broken copy it has to fail, naming each fault.
    broken=$(mktemp -d)
    trap 'rm -rf "$broken"' EXIT
    cp -r docs "$broken/docs"
    rm "$broken/docs/deps/font-awesome/css/font-awesome.min.css"
    sed -i 's|</main>|<a href="no-such-page.html">gone</a></main>|' \
      "$broken/docs/reference/gauss_hermite.html"
    printf '<html><head></head><body><main></main></body></html>\n' \
      > "$broken/docs/reference/seeds.html"
    if (cd "$broken" && python3 "$OLDPWD/scripts/site-check.py" docs) > "$broken/log" 2>&1; then
      cat "$broken/log"
      echo "site-check: passed a site with a missing style sheet, a broken link and a blank page"
      exit 1
    fi
    for fault in "font-awesome.min.css answered 404" \
                 "no-such-page.html\"> names a file that is not in the site" \
                 "reference/seeds.html: blank"; do
      if ! grep -qF "$fault" "$broken/log"; then
        cat "$broken/log"
        echo "site-check: missed a planted fault: $fault"
        exit 1
      fi
    done
    echo "site-check: caught the three faults planted in a copy of the site"
    ;;
  *)
    echo "usage: site.sh build|check" >&2
    exit 2
    ;;
esac
