# Two more random structures on real data, both from lme4.
#
# A slope per herd: the cattle of lme4's cbpp, 15 herds over four periods, with the period as
# a number of periods since the first; each herd has its own intercept and its own trend,
# correlated, integrated by a product rule centred and scaled at each herd's posterior mode.
library(VELOR)
if (!requireNamespace("lme4", quietly = TRUE)) stop("The effects demo takes its data from lme4.")
cbpp <- lme4::cbpp
cbpp$time <- as.numeric(cbpp$period) - 1

trends <- binom_logitnorm(cbind(incidence, size - incidence) ~ time + (1 + time | herd), cbpp,
                          row_deviation = FALSE)
summary(trends)
VarCorr(trends)
head(ranef(trends)$herd)

# Does each herd need its own trend? One more effect per group: the statistic follows the
# 50:50 mixture of chi-squared distributions with 1 and 2 df.
intercepts <- update(trends, . ~ time + (1 | herd))
anova(intercepts, trends)

# Nested groups: red grouse chicks (lme4's grouseticks), broods within locations, and
# whether a chick carried ticks. Each brood's intercept is integrated within its
# location's, by adaptive quadrature at both levels.
ticks <- lme4::grouseticks
ticks$ticked <- as.integer(ticks$TICKS > 0)
nested <- binom_logitnorm(ticked ~ YEAR + (1 | LOCATION/BROOD), ticks)
summary(nested)
VarCorr(nested)
locations <- update(nested, . ~ YEAR + (1 | LOCATION))
anova(locations, nested)

# Three levels: a location's broods of one year share that year's visit to it, so broods
# lie within location-years within locations. The location-years add nothing here (their
# spread ends at its boundary, as glmer finds too), and the test against two levels says so.
visits <- binom_logitnorm(ticked ~ YEAR + (1 | LOCATION/YEAR/BROOD), ticks)
VarCorr(visits)
anova(nested, visits)
