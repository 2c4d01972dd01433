// Call frames of the routines on clustered matrices.

#include <RcppEigen.h>

#include "interface/routines.h"
#include "interface/validate.h"
#include "state/clustered_matrix.h"

using namespace pelivar;

extern "C" SEXP _pelivar_compute_Theta(SEXP RSEXP, SEXP ASEXP, SEXP uSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // Declared after the result holder and so destroyed before it: the result stays protected from
    // R's garbage collector while the random state is written back.
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type R(RSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type A(ASEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXi&>::type u(uSEXP);
    const Eigen::MatrixXd& R_ = R;
    const Eigen::VectorXd& A_ = A;
    const Eigen::VectorXi& u_ = u;
    // Must come first: K, read from the columns, then bounds A's length and u's values. With K =
    // 3, u may hold 0 to 2.
    validate::square(R_, "R");
    const int K = static_cast<int>(R_.cols());
    validate::length(A_.size(), "A", K, "one entry per cluster");
    validate::index_range(u_, "u", 0, K - 1, "cluster indices");
    rcpp_result_gen = Rcpp::wrap(compute_Theta(R_, A_, u_));
    return rcpp_result_gen;
    END_RCPP
}
