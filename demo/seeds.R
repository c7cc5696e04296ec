# Germination of Orobanche seeds on 21 plates: a binomial regression with one latent
# normal deviation per plate, which absorbs the extra-binomial variation between plates.
library(VELOR)

fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
                       data = seeds)
summary(fit)

# Does the effect of the root extract depend on the variety? Likelihood-ratio test of the
# interaction.
additive <- update(fit, . ~ seed + extract)
anova(additive, fit)

grDevices::png("seeds-fit.png", width = 1000, height = 500)
plot(fit)
invisible(grDevices::dev.off())
cat("Plot of the fit written to", normalizePath("seeds-fit.png"), "\n")
