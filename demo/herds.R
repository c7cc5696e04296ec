# Contagious bovine pleuropneumonia in 15 herds (lme4's cbpp): new cases among the cattle of
# each herd in four periods. The herds differ, so each gets a random intercept; a per-row
# deviation beside it absorbs what varies between a herd's periods beyond the binomial.
library(VELOR)
if (!requireNamespace("lme4", quietly = TRUE)) stop("The herds demo takes its data from lme4.")
cbpp <- lme4::cbpp

herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp,
                         row_deviation = FALSE)
summary(herds)

# Both deviations, and the test of the per-row one (its scale 0 is on the boundary).
both <- update(herds, row_deviation = TRUE)
anova(herds, both)

# Each herd's intercept: its posterior mean and standard deviation.
latent_posterior(herds)
