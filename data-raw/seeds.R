# Builds data/seeds.rda: Crowder's (1978) Orobanche germination data, 21 plates.
# Run from the package root: Rscript data-raw/seeds.R
germinated <- c(10, 23, 23, 26, 17,  5, 53, 55, 32, 46, 10,  8, 10,  8, 23,  0,  3, 22, 15, 32,  3)
total      <- c(39, 62, 81, 51, 39,  6, 74, 72, 51, 79, 13, 16, 30, 28, 45,  4, 12, 41, 30, 51,  7)
seeds <- data.frame(
  germinated = as.integer(germinated),
  total = as.integer(total),
  seed = factor(rep(c("O75", "O73"), c(11, 10)), levels = c("O75", "O73")),
  extract = factor(rep(c("bean", "cucumber", "bean", "cucumber"), c(5, 6, 5, 5)),
                   levels = c("bean", "cucumber"))
)
save(seeds, file = "data/seeds.rda", compress = "bzip2", version = 2)
