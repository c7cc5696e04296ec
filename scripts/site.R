# site.R: builds the documentation site into docs/ without the network (`make site`).
#
# pkgdown makes the pages from the help, the README, the vignette, the benchmarks article and
# NEWS.md. The package's own templates (pkgdown/templates/) keep every page to local files:
# Bootstrap and jQuery come with the build's deps/, the icons from the machine's Font
# Awesome (copied in below), and the one script is pkgdown/extra.js.
options(pkgdown.internet = FALSE)
font_awesome <- "/usr/share/fonts-font-awesome"
if (!dir.exists(font_awesome)) {
  stop("site: Font Awesome is missing (Debian's fonts-font-awesome); run `make site`, ",
       "which installs it", call. = FALSE)
}
unlink("docs", recursive = TRUE)
pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE, devel = FALSE)

target <- file.path("docs", "deps", "font-awesome")
for (part in c("css", "fonts")) {
  dir.create(file.path(target, part), recursive = TRUE, showWarnings = FALSE)
  files <- list.files(file.path(font_awesome, part), full.names = TRUE)
  # Debian links the files into place; the site needs the files themselves.
  ok <- file.copy(normalizePath(files), file.path(target, part, basename(files)),
                  overwrite = TRUE)
  if (!all(ok)) stop("site: could not copy Font Awesome's ", part, call. = FALSE)
}

# The README's own figures (the benchmark plot) at the same paths beside the home page.
readme <- paste(readLines("README.md"), collapse = "\n")
figures <- regmatches(readme, gregexpr("!\\[[^]]*\\]\\(([^):]+)\\)", readme))[[1]]
for (figure in sub("^!\\[[^]]*\\]\\(([^)]+)\\)$", "\\1", figures)) {
  dir.create(file.path("docs", dirname(figure)), recursive = TRUE, showWarnings = FALSE)
  if (!file.copy(figure, file.path("docs", figure), overwrite = TRUE)) {
    stop("site: the README's figure ", figure, " is missing", call. = FALSE)
  }
}

# A page that still names a remote script, style sheet or font would not render offline.
pages <- list.files("docs", pattern = "\\.html$", recursive = TRUE, full.names = TRUE)
remote <- unlist(lapply(pages, function(page) {
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  found <- regmatches(html, gregexpr("<(script|link)[^>]+(src|href)=\"(https?:)?//[^\"]+\"", html))[[1]]
  if (length(found)) paste0(page, ": ", found)
}))
if (length(remote)) {
  stop("site: pages load resources from elsewhere:\n", paste(remote, collapse = "\n"),
       call. = FALSE)
}
cat("site: built", length(pages), "pages into docs/\n")
