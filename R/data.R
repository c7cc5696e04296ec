#' Germination of Orobanche seeds
#'
#' Crowder's germination data: seeds of two varieties of the parasitic plant *Orobanche
#' aegyptiaca* (O. aegyptiaca 75 and O. aegyptiaca 73), brushed onto plates with a 1/125
#' dilution of an extract of bean or cucumber roots. Each of the 21 plates gives the number
#' of seeds that germinated out of those on the plate. The proportions vary between plates
#' more than binomial variation allows, which makes the data the classical example of the
#' binomial-logit-normal model with one latent deviation per plate.
#'
#' @format A data frame with 21 rows (plates) and 4 columns:
#' \describe{
#'   \item{germinated}{number of seeds that germinated.}
#'   \item{total}{number of seeds on the plate.}
#'   \item{seed}{variety, a factor with levels `O75` and `O73`.}
#'   \item{extract}{root extract, a factor with levels `bean` and `cucumber`.}
#' }
#' @source Crowder, M. J. (1978). Beta-binomial anova for proportions. *Applied
#'   Statistics*, 27, 34-37, Table 3.
#' @references Breslow, N. E. and Clayton, D. G. (1993). Approximate inference in
#'   generalized linear mixed models. *Journal of the American Statistical Association*,
#'   88, 9-25.
#' @examples
#' seeds
#' with(seeds, tapply(germinated, list(seed, extract), sum) /
#'               tapply(total, list(seed, extract), sum))
"seeds"
