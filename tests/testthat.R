library(testthat)
library(VELOR)

test_check("VELOR")
