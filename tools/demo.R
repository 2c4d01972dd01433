# A short demonstration of what the package computes today.
library(pelivar)

R <- matrix(c(2.0, 0.5, 0.5, 3.0), 2, 2)
A <- c(4, 5)
u <- c(0L, 0L, 1L, 0L, 1L)
cat("Clustered estimate: R =\n")
print(R)
cat("A =", A, "; membership u (0-based) =", u, "\n\n")
cat("Expanded 5 x 5 precision matrix:\n")
print(pelivar:::.compute_Theta(R, A, u))
