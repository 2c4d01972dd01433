// Call frame of the path fit.

#include <RcppEigen.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "driver/result_list.h"
#include "interface/routines.h"
#include "interface/validate.h"

using namespace pelivar;

namespace {

// A double as R prints it in short form.
std::string show_double(double x) {
    if (R_IsNA(x)) return "NA";
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    std::ostringstream out;
    out.precision(15);
    out << x;
    return out.str();
}

// The keys are cluster indices written as doubles and are truncated toward
// zero: a NaN, infinite or out-of-range key would be undefined in the
// conversion or index W out of bounds. A column of two different keys that
// truncate to the same cluster would store a diagonal weight, at distance 0,
// and fuse that cluster with itself; equal keys are a diagonal pair, which
// the weights skip.
void validate_W_keys(const Eigen::MatrixXd& W_keys, int K) {
    if (W_keys.rows() < 2) {
        validate::fail("`W_keys` is " + std::to_string(W_keys.rows()) + " x " +
                       std::to_string(W_keys.cols()) +
                       "; expected at least 2 rows (a cluster pair in every column)");
    }
    for (Eigen::Index i = 0; i < W_keys.cols(); ++i) {
        for (Eigen::Index row = 0; row < 2; ++row) {
            const double key = W_keys(row, i);
            if (!(key > -1.0 && key < static_cast<double>(K))) {
                validate::fail("`W_keys` holds " + show_double(key) + " at row " +
                               std::to_string(row + 1) + ", column " + std::to_string(i + 1) +
                               "; cluster indices must be finite and truncate into 0.." +
                               std::to_string(K - 1));
            }
        }
        const double a = W_keys(0, i);
        const double b = W_keys(1, i);
        if (a != b && static_cast<int>(a) == static_cast<int>(b)) {
            validate::fail("`W_keys` column " + std::to_string(i + 1) + " pairs " +
                           show_double(a) + " with " + show_double(b) +
                           ", which truncate to the same cluster " +
                           std::to_string(static_cast<int>(a)) +
                           "; a weighted pair must join two distinct clusters");
        }
    }
}

// u names the cluster of every variable; p must count them exactly, and no
// cluster may be empty.
void validate_membership(const Eigen::VectorXi& p, const Eigen::VectorXi& u, int K) {
    validate::index_range(u, "u", 0, K - 1, "cluster indices");
    const int P = static_cast<int>(u.size());
    validate::index_range(p, "p", 1, P, "cluster sizes");
    Eigen::VectorXi counts = Eigen::VectorXi::Zero(K);
    for (int i = 0; i < P; ++i) ++counts[u[i]];
    for (int k = 0; k < K; ++k) {
        if (counts[k] != p[k]) {
            validate::fail("`p` holds " + std::to_string(p[k]) + " at position " +
                           std::to_string(k + 1) + ", but `u` puts " + std::to_string(counts[k]) +
                           (counts[k] == 1 ? " variable" : " variables") + " in cluster " +
                           std::to_string(k));
        }
    }
}

}  // namespace

extern "C" SEXP _pelivar_pelfit(SEXP W_keysSEXP, SEXP W_valuesSEXP, SEXP lasso_weightsSEXP,
                                SEXP RSEXP, SEXP ASEXP, SEXP pSEXP, SEXP uSEXP, SEXP SSEXP,
                                SEXP lambdasSEXP, SEXP lasso_lambdaSEXP, SEXP lasso_epsSEXP,
                                SEXP fusion_thresholdSEXP, SEXP lambda_scaleSEXP,
                                SEXP lasso_scaleSEXP, SEXP gss_tolSEXP, SEXP conv_tolSEXP,
                                SEXP max_iterSEXP, SEXP store_allSEXP, SEXP use_maskSEXP,
                                SEXP maskSEXP, SEXP passthrough_intSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type W_keys(W_keysSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type W_values(W_valuesSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type lasso_weights(lasso_weightsSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type R(RSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type A(ASEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXi&>::type p(pSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXi&>::type u(uSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type S(SSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type lambdas(lambdasSEXP);
    Rcpp::traits::input_parameter<double>::type lasso_lambda(lasso_lambdaSEXP);
    Rcpp::traits::input_parameter<double>::type lasso_eps(lasso_epsSEXP);
    Rcpp::traits::input_parameter<double>::type fusion_threshold(fusion_thresholdSEXP);
    Rcpp::traits::input_parameter<double>::type lambda_scale(lambda_scaleSEXP);
    Rcpp::traits::input_parameter<double>::type lasso_scale(lasso_scaleSEXP);
    Rcpp::traits::input_parameter<double>::type gss_tol(gss_tolSEXP);
    Rcpp::traits::input_parameter<double>::type conv_tol(conv_tolSEXP);
    Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
    Rcpp::traits::input_parameter<bool>::type store_all(store_allSEXP);
    Rcpp::traits::input_parameter<bool>::type use_mask(use_maskSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXi&>::type mask(maskSEXP);
    Rcpp::traits::input_parameter<int>::type passthrough_int(passthrough_intSEXP);
    const Eigen::MatrixXd& W_keys_ = W_keys;
    const Eigen::VectorXd& W_values_ = W_values;
    const Eigen::MatrixXd& lasso_weights_ = lasso_weights;
    const Eigen::MatrixXd& R_ = R;
    const Eigen::VectorXd& A_ = A;
    const Eigen::VectorXi& p_ = p;
    const Eigen::VectorXi& u_ = u;
    const Eigen::MatrixXd& S_ = S;
    const Eigen::VectorXd& lambdas_ = lambdas;
    const int max_iter_ = max_iter;
    const bool use_mask_ = use_mask;
    const Eigen::MatrixXi& mask_ = mask;

    validate::square(R_, "R");
    if (R_.cols() < 1) validate::fail("`R` is 0 x 0; expected at least one cluster");
    const int K = static_cast<int>(R_.cols());
    validate_W_keys(W_keys_, K);
    if (W_values_.size() < W_keys_.cols()) {
        validate::fail("`W_values` has length " + std::to_string(W_values_.size()) +
                       "; expected at least " + std::to_string(W_keys_.cols()) +
                       " (one weight per column of `W_keys`)");
    }
    validate::dims(lasso_weights_, "lasso_weights", K, K);
    validate::length(A_.size(), "A", K, "one entry per cluster");
    validate::length(p_.size(), "p", K, "one size per cluster");
    validate_membership(p_, u_, K);
    const Eigen::Index P = u_.size();
    validate::dims(S_, "S", P, P);
    if (lambdas_.size() == 0) {
        validate::fail("`lambdas` is empty; expected at least one penalty value");
    }
    // The loss record of a penalty value holds max_iter + 1 entries, counted
    // in 32-bit integers.
    validate::scalar_range(max_iter_, "max_iter", 0, std::numeric_limits<int>::max() - 1);
    // The cluster update reads the mask with the current cluster indices,
    // which only fall below K.
    if (use_mask_) validate::dims(mask_, "mask", K, K);

    // A user interrupt is noticed after every sweep. checkUserInterrupt
    // throws a C++ exception, so the fit's storage is released on the way out
    // and the frame re-raises the interrupt in R.
    const SweepHook check_interrupt = [] { Rcpp::checkUserInterrupt(); };
    rcpp_result_gen = Rcpp::wrap(pelfit(W_keys_, W_values_, lasso_weights_, R_, A_, p_, u_, S_,
                                        lambdas_, lasso_lambda, lasso_eps, fusion_threshold,
                                        lambda_scale, lasso_scale, gss_tol, conv_tol, max_iter_,
                                        store_all, use_mask_, mask_, passthrough_int,
                                        check_interrupt));
    return rcpp_result_gen;
    END_RCPP
}
