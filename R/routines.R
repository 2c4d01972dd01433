# Thin wrappers of the registered native routines. Indices are 0-based, as the
# native library reads them; the user-facing functions translate.

.compute_Theta <- function(R, A, u) {
  .Call("_pelivar_compute_Theta", R, A, u, PACKAGE = "pelivar")
}
