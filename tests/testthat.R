library(testthat)
library(pelivar)

test_check("pelivar")
