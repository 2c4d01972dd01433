// Call frames of the weight-construction utilities: distances between the
// columns of a precision matrix, their median, the k largest values, the
// minimum spanning tree and connected components.

#include <RcppEigen.h>

#include <cmath>
#include <limits>
#include <string>

#include "interface/routines.h"
#include "interface/validate.h"
#include "utilities/components.h"
#include "utilities/distances.h"
#include "utilities/spanning_tree.h"

using namespace pelivar;

namespace {

// An R integer NA arrives as the most negative int.
std::string shown(int value) {
    return value == std::numeric_limits<int>::min() ? std::string("NA") : std::to_string(value);
}

// What count_clusters and find_subgraphs read: n >= 0 nodes, and when there
// are edges, two rows of endpoints in 0..n-1 (further rows are ignored).
constexpr int max_graph_nodes = 100000000;

void validate_graph(const MatrixXi& E, int n) {
    // The node count is a bare number, not the size of anything R already
    // holds: an absurd one would have the union-find claim gigabytes and the
    // R session be killed for it. 1e8 nodes need about 1.2 GB.
    validate::scalar_range(n, "n", 0, max_graph_nodes);
    if (E.cols() == 0) return;
    if (E.rows() < 2) {
        validate::fail("`E` is " + std::to_string(E.rows()) + " x " + std::to_string(E.cols()) +
                       "; expected at least 2 rows (the endpoints of one edge per column)");
    }
    for (Eigen::Index j = 0; j < E.cols(); ++j) {
        for (Eigen::Index i = 0; i < 2; ++i) {
            if (E(i, j) < 0 || E(i, j) >= n) {
                validate::fail("`E` holds " + shown(E(i, j)) + " at [" + std::to_string(i + 1) +
                               ", " + std::to_string(j + 1) + "]; node indices must lie in 0.." +
                               std::to_string(n - 1));
            }
        }
    }
}

// The edge weights of find_mst are sorted; NaN would break the ordering the
// sort relies on.
void validate_no_nan_weights(const MatrixXd& X) {
    for (Eigen::Index i = 1; i < X.cols(); ++i) {
        for (Eigen::Index j = 0; j < i; ++j) {
            if (std::isnan(X(j, i))) {
                validate::fail("`X` holds NaN at [" + std::to_string(j + 1) + ", " +
                               std::to_string(i + 1) +
                               "]; edge weights (the strict upper triangle) must not be missing");
            }
        }
    }
}

// `expected` says how many columns are needed, and why.
void validate_min_columns(const MatrixXd& X, const char* name, Eigen::Index min_cols,
                          const char* expected) {
    if (X.cols() < min_cols) {
        validate::fail(std::string("`") + name + "` is " + std::to_string(X.rows()) + " x " +
                       std::to_string(X.cols()) + "; expected " + expected);
    }
}

}  // namespace

extern "C" SEXP _pelivar_count_clusters(SEXP ESEXP, SEXP nSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXi&>::type E(ESEXP);
    Rcpp::traits::input_parameter<int>::type n(nSEXP);
    const Eigen::MatrixXi& E_ = E;
    validate_graph(E_, n);
    rcpp_result_gen = Rcpp::wrap(count_clusters(E_, n));
    return rcpp_result_gen;
    END_RCPP
}

extern "C" SEXP _pelivar_find_subgraphs(SEXP ESEXP, SEXP nSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXi&>::type E(ESEXP);
    Rcpp::traits::input_parameter<int>::type n(nSEXP);
    const Eigen::MatrixXi& E_ = E;
    validate_graph(E_, n);
    rcpp_result_gen = Rcpp::wrap(find_subgraphs(E_, n));
    return rcpp_result_gen;
    END_RCPP
}

extern "C" SEXP _pelivar_find_mst(SEXP XSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type X(XSEXP);
    const Eigen::MatrixXd& X_ = X;
    // With no vertex there is no tree to return (it would have -1 edges).
    validate_min_columns(X_, "X", 1, "at least one column (one per vertex)");
    validate::rows_cover_columns(X_, "X");
    validate_no_nan_weights(X_);
    rcpp_result_gen = Rcpp::wrap(find_mst(X_));
    return rcpp_result_gen;
    END_RCPP
}

extern "C" SEXP _pelivar_median_distance(SEXP MSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type M(MSEXP);
    const Eigen::MatrixXd& M_ = M;
    // Fewer than two variables have no distance to take the median of.
    validate_min_columns(M_, "M", 2, "at least two columns (one per variable)");
    validate::rows_cover_columns(M_, "M");
    rcpp_result_gen = Rcpp::wrap(median_distance(M_));
    return rcpp_result_gen;
    END_RCPP
}

extern "C" SEXP _pelivar_k_largest(SEXP xSEXP, SEXP kSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type x(xSEXP);
    Rcpp::traits::input_parameter<int>::type k(kSEXP);
    const Eigen::VectorXd& x_ = x;
    // Positions are returned as R integers.
    if (x_.size() > std::numeric_limits<int>::max()) {
        validate::fail("`x` has length " + std::to_string(x_.size()) + "; expected at most " +
                       std::to_string(std::numeric_limits<int>::max()) + " entries");
    }
    validate::scalar_range(k, "k", 0, x_.size());
    rcpp_result_gen = Rcpp::wrap(k_largest(x_, k));
    return rcpp_result_gen;
    END_RCPP
}

extern "C" SEXP _pelivar_scaled_squared_norms(SEXP MSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type M(MSEXP);
    const Eigen::MatrixXd& M_ = M;
    validate::rows_cover_columns(M_, "M");
    rcpp_result_gen = Rcpp::wrap(scaled_squared_norms(M_));
    return rcpp_result_gen;
    END_RCPP
}

extern "C" SEXP _pelivar_squared_norms(SEXP MSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type M(MSEXP);
    const Eigen::MatrixXd& M_ = M;
    validate::rows_cover_columns(M_, "M");
    rcpp_result_gen = Rcpp::wrap(squared_norms(M_));
    return rcpp_result_gen;
    END_RCPP
}
