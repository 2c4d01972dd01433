#' pelivar: sparse clustered precision matrices by penalised likelihood
#'
#' pelivar estimates the precision matrix (the inverse covariance matrix)
#' \eqn{\Theta} of \eqn{P} jointly normal variables whose entries are shared
#' within clusters of variables. The variables of a cluster have a common
#' diagonal value, a common value between each other, and a common value
#' towards the variables of every other cluster.
#'
#' A clusterpath penalty pulls clusters that are linked by a weight graph
#' towards each other and fuses them for good once they come close enough, so
#' that the number of clusters falls as the penalty \eqn{\lambda} grows. An
#' optional smoothed lasso penalty makes the estimate sparse. The fitted
#' objective is
#' \deqn{\mathrm{tr}(S\Theta) - \log\det\Theta + \lambda \sum_{k<l} W_{kl}
#'   D_{kl} + \lambda_1 \sum_{i \ne j} L_{ij} h(\Theta_{ij}),}{tr(S Theta) -
#'   log det Theta + lambda * sum W[k, l] D[k, l] + lasso * sum L[i, j]
#'   h(Theta[i, j]),}
#' where \eqn{S} is the sample covariance, \eqn{D_{kl}}{D[k, l]} the Euclidean
#' distance between the rows of \eqn{\Theta} of clusters \eqn{k} and \eqn{l}
#' (the two diagonal entries compared with each other, the two entries between
#' them left out), \eqn{W} the clusterpath weights and \eqn{h} an absolute value
#' smoothed near zero.
#'
#' Start with [pelivar()], which fits the whole path from a data matrix or a
#' covariance matrix. The result is read with `print()`, `summary()`,
#' [coef()][coef.pelivar] (the precision matrix of a solution), [variable_clusters()]
#' (the membership of the variables) and [plot()][plot.pelivar].
#'
#' @examples
#' fit <- pelivar(Harman74.cor)
#' fit
#' variable_clusters(fit, n_clusters = 7)
#' plot(fit, type = "heatmap", n_clusters = 7)
#' @keywords internal
#' @docType package
#' @name pelivar-package
#' @useDynLib pelivar, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
