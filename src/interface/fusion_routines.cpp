// Call frame of the routine on the held inverse.

#include <RcppEigen.h>


#include "fusion/inverse.h"
#include "interface/routines.h"
#include "interface/validate.h"

using namespace pelivar;

extern "C" SEXP _pelivar_update_inverse(SEXP MSEXP, SEXP R_starSEXP, SEXP kSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type M(MSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type R_star(R_starSEXP);
    Rcpp::traits::input_parameter<int>::type k(kSEXP);
    const Eigen::MatrixXd& M_ = M;
    const Eigen::MatrixXd& R_star_ = R_star;
    const int k_ = k;
    validate::square(R_star_, "R_star");
    if (R_star_.cols() < 1) {
        validate::fail("`R_star` is 0 x 0; expected at least one cluster");
    }
    const int K = static_cast<int>(R_star_.cols());
    validate::dims(M_, "M", K - 1, K - 1);
    validate::scalar_range(k_, "k", 0, K - 1);
    if (K == 1) {
        // With a single cluster the inverse for cluster 0 has order 0, and
        // the empty matrix is exactly it; the rank-two update needs order >= 1.
        rcpp_result_gen = Rcpp::wrap(Eigen::MatrixXd(0, 0));
        return rcpp_result_gen;
    }
    rcpp_result_gen = Rcpp::wrap(update_inverse(M_, R_star_, k_));
    return rcpp_result_gen;
    END_RCPP
}
