// Call frame of the path engine.

#include <RcppEigen.h>

#include <cmath>
#include <string>
#include <vector>

#include "interface/routines.h"
#include "interface/validate.h"
#include "path/path.h"

using namespace pelivar;

namespace {

// Takes a clusterpath problem from R, checks it, runs the path engine and hands the solutions back
// as one R list. Control starts in _pelivar_fit_path, which fills a Problem, checks the starting
// estimate and the penalties, reads the settings, and then calls automatic_path or given_path. The
// helpers before it turn R input into engine types or a PathResult into R vectors; they share no
// state. Checks come before the code that relies on them, because keys and cluster numbers are
// later used as indices. Indices are 0-based on the way in, while positions in messages and the
// returned clusters count from 1.
std::string position(Eigen::Index i) { return std::to_string(i + 1); }

// The clusterpath weights between variables from their key/value form: column
// i of `keys` holds one unordered pair of 0-based variables, values[i] its
// weight; every pair is stored in both orders, repeated pairs summed.
SparseMatrixXd variable_weights(const Eigen::MatrixXd& keys, const Eigen::VectorXd& values, int P) {
    // The row count must be settled first, since the loop reads rows 0 and 1 of every column
    // without looking again.
    if (keys.rows() != 2) {
        validate::fail("`weight_keys` is " + std::to_string(keys.rows()) + " x " +
                       std::to_string(keys.cols()) + "; expected 2 rows (a pair in every column)");
    }
    // values[i] is read once per column of keys, so the two lengths have to agree before the loop
    // starts.
    validate::length(values.size(), "weight_values", keys.cols(), "one weight per pair");
    std::vector<Eigen::Triplet<double, int>> triplets;
    // Two entries per pair, one for each order.
    triplets.reserve(2 * keys.cols());
    for (Eigen::Index i = 0; i < keys.cols(); ++i) {
        const double a = keys(0, i);
        const double b = keys(1, i);
        for (const double key : {a, b}) {
            // Written as a negated condition so that NaN, for which every comparison is false, is
            // refused as well. Checking before the casts below keeps them exact and in range: with
            // P = 4 the keys 0 to 3 pass, while 1.5, -1 and 4 fail.
            if (!(key >= 0 && key <= P - 1 && key == std::floor(key))) {
                validate::fail("`weight_keys` holds " + std::to_string(key) + " in column " +
                               position(i) + "; variable indices must be whole numbers in 0.." +
                               std::to_string(P - 1));
            }
        }
        // Both keys are whole numbers here, so comparing the doubles is the same as comparing the
        // variables. A self-pair would put an entry on the diagonal.
        if (a == b) {
            validate::fail("`weight_keys` column " + position(i) + " pairs variable " +
                           std::to_string(static_cast<int>(a)) +
                           " with itself; a link joins two variables");
        }
        const double w = values[i];
        // A weight of 0 passes and is still added as an entry; NaN fails the first comparison and
        // infinity the second test.
        if (!(w >= 0 && std::isfinite(w))) {
            validate::fail("`weight_values` holds " + std::to_string(w) + " at position " +
                           position(i) + "; weights must be finite and 0 or positive");
        }
        // Both orders get the same weight in the same sequence, so W comes out symmetric even with
        // repeats: columns (0, 2) with weight 0.5 and (2, 0) with weight 0.25 give 0.75 at both
        // W(0, 2) and W(2, 0).
        triplets.emplace_back(static_cast<int>(a), static_cast<int>(b), w);
        triplets.emplace_back(static_cast<int>(b), static_cast<int>(a), w);
    }
    SparseMatrixXd W(P, P);
    W.setFromTriplets(triplets.begin(), triplets.end());
    W.makeCompressed();
    return W;
}

// Reads one setting as a finite double, whatever its R number type: TRUE gives 1 and 5L gives 5.
// The type and length are tested first, so a string or a longer vector is refused instead of being
// coerced or cut to its first element.
double number_setting(SEXP value, const std::string& name) {
    if ((!Rf_isReal(value) && !Rf_isInteger(value) && !Rf_isLogical(value)) ||
        Rf_xlength(value) != 1) {
        validate::fail("setting `" + name + "` must be a single number");
    }
    const double x = Rf_asReal(value);
    // A missing integer or logical becomes a missing double in Rf_asReal, so this one test catches
    // every kind of NA along with NaN and the infinities.
    if (!std::isfinite(x)) validate::fail("setting `" + name + "` must be finite");
    return x;
}

// Raises the error for a setting whose range test, already worked out by the caller, came out
// false. `expected` completes the sentence "must be ...".
void check_setting(bool ok, const std::string& name, const char* expected) {
    if (!ok) validate::fail("setting `" + name + "` must be " + expected);
}

// The engine's settings from a named list; names it does not know are refused.
PathSettings path_settings(SEXP list, int P) {
    // Starts from the values PathSettings gives itself; an entry that the list leaves out keeps
    // them, and a name given twice ends with its last value.
    PathSettings settings;
    if (Rf_isNull(list)) return settings;
    if (!Rf_isNewList(list)) validate::fail("`settings` must be a named list");
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    const R_xlen_t n = Rf_xlength(list);
    // An empty list needs no names, but a non-empty one must have them before STRING_ELT reads
    // them in the loop.
    if (n > 0 && Rf_isNull(names)) validate::fail("`settings` must be a named list");
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::string name = CHAR(STRING_ELT(names, i));
        // The value is converted before the name is looked up, so an entry with both an unknown
        // name and a non-numeric value is reported for its value.
        const double x = number_setting(VECTOR_ELT(list, i), name);
        // True when x can be cast to int without loss. The bound is strict, so 2147483646 is the
        // largest value that passes; each setting cast to int below tests this first.
        const bool whole = x == std::floor(x) && std::abs(x) < 2147483647.0;
        if (name == "gss_tol") {
            check_setting(x > 0, name, "positive");
            settings.gss_tol = x;
        } else if (name == "conv_tol") {
            check_setting(x >= 0, name, "0 or positive");
            settings.conv_tol = x;
        } else if (name == "max_iter") {
            check_setting(whole && x >= 1, name, "a whole number of at least 1");
            settings.max_iter = static_cast<int>(x);
        } else if (name == "anderson_memory") {
            check_setting(whole && x >= 0 && x <= 100, name, "a whole number from 0 to 100");
            settings.anderson_memory = static_cast<int>(x);
        } else if (name == "gap_tol") {
            check_setting(x > 0, name, "positive");
            settings.gap_tol = x;
        } else if (name == "fusion_threshold") {
            check_setting(x >= 0, name, "0 or positive");
            settings.fusion_threshold = x;
        } else if (name == "fusion_threshold_fraction") {
            check_setting(x >= 0, name, "0 or positive");
            settings.fusion_threshold_fraction = x;
        } else if (name == "multiplier_tol") {
            check_setting(x >= 0, name, "0 or positive");
            settings.multiplier_tol = x;
        } else if (name == "stall_trials") {
            check_setting(whole && x >= 0, name, "a whole number, 0 or more");
            settings.stall_trials = static_cast<int>(x);
        } else if (name == "fusion_precision") {
            check_setting(x > 0 && x < 1, name, "between 0 and 1");
            settings.fusion_precision = x;
        } else if (name == "max_step") {
            check_setting(x > 1, name, "greater than 1");
            settings.max_step = x;
        } else if (name == "end_clusters") {
            // The upper limit depends on the problem, which is why P is passed in. The temporary
            // string behind c_str() lives until the call has ended, long enough for check_setting
            // to use it.
            check_setting(whole && x >= 1 && x <= P, name,
                          ("a whole number from 1 to " + std::to_string(P)).c_str());
            settings.end_clusters = static_cast<int>(x);
        } else if (name == "certify") {
            // Any number other than 0 switches it on, so TRUE and 1 mean the same.
            settings.certify = x != 0;
        } else if (name == "threads") {
            check_setting(whole && x >= 1 && x <= 64, name, "a whole number from 1 to 64");
            settings.threads = static_cast<int>(x);
        } else {
            validate::fail("`settings` has an unknown entry `" + name + "`");
        }
    }
    return settings;
}

// Uses the same names that path_settings accepts. A new setting has to be added in both functions,
// or it can be set without being reported, or the reverse.
Rcpp::List settings_list(const PathSettings& s) {
    return Rcpp::List::create(
        Rcpp::Named("gss_tol") = s.gss_tol, Rcpp::Named("conv_tol") = s.conv_tol,
        Rcpp::Named("max_iter") = s.max_iter, Rcpp::Named("anderson_memory") = s.anderson_memory,
        Rcpp::Named("gap_tol") = s.gap_tol, Rcpp::Named("fusion_threshold") = s.fusion_threshold,
        Rcpp::Named("fusion_threshold_fraction") = s.fusion_threshold_fraction,
        Rcpp::Named("multiplier_tol") = s.multiplier_tol,
        Rcpp::Named("stall_trials") = s.stall_trials,
        Rcpp::Named("fusion_precision") = s.fusion_precision, Rcpp::Named("max_step") = s.max_step,
        Rcpp::Named("end_clusters") = s.end_clusters, Rcpp::Named("certify") = s.certify,
        Rcpp::Named("threads") = s.threads);
}

// Turns the solutions into parallel vectors, one element per solution in path order; R, A and the
// loss progression vary in size and go into lists instead. `settings` should be the set the path
// ran with, as it is returned beside the results.
Rcpp::List result_list(const PathResult& result, const PathSettings& settings) {
    const std::vector<Solution>& solutions = result.solutions;
    const R_xlen_t n = static_cast<R_xlen_t>(solutions.size());
    // The first solution fixes the row count of `clusters`, so every solution must have a u of
    // this length. With no solutions the matrix is 0 x 0.
    const Eigen::Index P = n > 0 ? solutions[0].u.size() : 0;
    Rcpp::NumericVector lambda(n), loss(n), gap(n), largest(n), clustering_gap(n);
    Rcpp::IntegerVector sweeps(n), trials(n);
    Rcpp::LogicalVector converged(n), breakdown(n);
    Rcpp::IntegerMatrix clusters(static_cast<int>(P), static_cast<int>(n));
    Rcpp::List R(n), A(n), losses(n);
    for (R_xlen_t j = 0; j < n; ++j) {
        const Solution& s = solutions[j];
        lambda[j] = s.lambda;
        loss[j] = s.loss;
        gap[j] = s.gap;
        largest[j] = s.largest_multiplier;
        clustering_gap[j] = s.clustering_gap;
        sweeps[j] = s.sweeps;
        trials[j] = s.fusion_trials;
        converged[j] = s.converged;
        breakdown[j] = s.breakdown;
        // The engine's 0-based cluster numbers become 1-based for R. A column of this matrix
        // therefore needs 1 subtracted before it can serve as the `u` argument of a new call.
        for (Eigen::Index i = 0; i < P; ++i) clusters(i, j) = s.u[i] + 1;
        R[j] = Rcpp::wrap(s.R);
        A[j] = Rcpp::wrap(s.A);
        losses[j] = Rcpp::wrap(s.losses);
    }
    return Rcpp::List::create(
        Rcpp::Named("lambda") = lambda, Rcpp::Named("clusters") = clusters,
        Rcpp::Named("R") = R, Rcpp::Named("A") = A, Rcpp::Named("loss") = loss,
        Rcpp::Named("gap") = gap, Rcpp::Named("largest_multiplier") = largest,
        Rcpp::Named("clustering_gap") = clustering_gap, Rcpp::Named("sweeps") = sweeps,
        Rcpp::Named("fusion_trials") = trials, Rcpp::Named("converged") = converged,
        Rcpp::Named("breakdown") = breakdown, Rcpp::Named("loss_progression") = losses,
        Rcpp::Named("fits") = result.fits, Rcpp::Named("total_sweeps") = result.sweeps,
        Rcpp::Named("stopped") = result.stopped, Rcpp::Named("settings") = settings_list(settings));
}

}  // namespace

// Empty `lambdas` asks for an automatic path, otherwise the given penalties are followed. NULL for
// `settings` or `progress` means defaults or no reporting.
extern "C" SEXP _pelivar_fit_path(SEXP SSEXP, SEXP weight_keysSEXP, SEXP weight_valuesSEXP,
                                  SEXP lasso_weightsSEXP, SEXP lassoSEXP, SEXP lasso_epsSEXP,
                                  SEXP RSEXP, SEXP ASEXP, SEXP uSEXP, SEXP lambdasSEXP,
                                  SEXP settingsSEXP, SEXP progressSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // Declared after rcpp_result_gen, so it is destroyed first: restoring R's random number state
    // can allocate, and the result must still be protected then.
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type S(SSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type weight_keys(weight_keysSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type weight_values(weight_valuesSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type lasso_weights(lasso_weightsSEXP);
    Rcpp::traits::input_parameter<double>::type lasso(lassoSEXP);
    Rcpp::traits::input_parameter<double>::type lasso_eps(lasso_epsSEXP);
    Rcpp::traits::input_parameter<const Eigen::MatrixXd&>::type R(RSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type A(ASEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXi&>::type u(uSEXP);
    Rcpp::traits::input_parameter<const Eigen::VectorXd&>::type lambdas(lambdasSEXP);

    Problem problem;
    // The cast invokes the conversion of the Rcpp parameter wrapper, which is not itself an Eigen
    // matrix.
    problem.S = static_cast<const Eigen::MatrixXd&>(S);
    validate::square(problem.S, "S");
    const int P = static_cast<int>(problem.S.cols());
    if (P < 1) validate::fail("`S` is 0 x 0; expected at least one variable");
    problem.weights = variable_weights(weight_keys, weight_values, P);
    problem.lasso_weights = static_cast<const Eigen::MatrixXd&>(lasso_weights);
    validate::dims(problem.lasso_weights, "lasso_weights", P, P);
    problem.lasso = lasso;
    problem.lasso_eps = lasso_eps;
    if (!(problem.lasso >= 0) || !std::isfinite(problem.lasso)) {
        validate::fail("`lasso` must be finite and 0 or positive");
    }
    // The smoothing value is only tested when the lasso is active; with `lasso` equal to 0 any
    // number is let through.
    if (problem.lasso > 0 && !(problem.lasso_eps > 0 && std::isfinite(problem.lasso_eps))) {
        validate::fail("`lasso_eps` must be finite and positive");
    }

    const Eigen::MatrixXd& R_ = R;
    const Eigen::VectorXd& A_ = A;
    const Eigen::VectorXi& u_ = u;
    validate::square(R_, "R");
    const int K = static_cast<int>(R_.cols());
    if (K < 1) validate::fail("`R` is 0 x 0; expected at least one cluster");
    validate::length(A_.size(), "A", K, "one entry per cluster");
    validate::length(u_.size(), "u", P, "one cluster per variable");
    // Must come before the count below, which uses each entry of u as an index into a vector of
    // length K.
    validate::index_range(u_, "u", 0, K - 1, "cluster indices");
    {
        // Example: K = 3 and u = (0, 0, 2) give counts (2, 0, 1), so the call stops at cluster 1.
        Eigen::VectorXi counts = Eigen::VectorXi::Zero(K);
        for (int i = 0; i < P; ++i) ++counts[u_[i]];
        for (int k = 0; k < K; ++k) {
            if (counts[k] == 0) {
                validate::fail("`u` puts no variable in cluster " + std::to_string(k) +
                               "; every cluster needs at least one");
            }
        }
    }
    const Eigen::VectorXd& lambdas_ = lambdas;
    std::vector<double> lambda_values(lambdas_.data(), lambdas_.data() + lambdas_.size());
    for (std::size_t i = 0; i < lambda_values.size(); ++i) {
        const double x = lambda_values[i];
        // Neighbours may be equal: (0, 0.5, 0.5) passes, while (0, 1, 0.5) is refused at position
        // 3. The i > 0 test keeps the first value from being compared with one before it.
        if (!(x >= 0 && std::isfinite(x)) || (i > 0 && !(x >= lambda_values[i - 1]))) {
            validate::fail("`lambdas` holds " + std::to_string(x) + " at position " +
                           position(static_cast<Eigen::Index>(i)) +
                           "; penalties must be finite, 0 or positive, and increasing");
        }
    }
    const PathSettings given = path_settings(settingsSEXP, P);
    if (!Rf_isNull(progressSEXP) && !Rf_isFunction(progressSEXP)) {
        validate::fail("`progress` must be a function or NULL");
    }

    // A user interrupt is noticed after every sweep: checkUserInterrupt throws
    // a C++ exception, so the path's storage is released on the way out and
    // the frame re-raises the interrupt in R.
    const WarmState start = make_estimate(problem, R_, A_, u_);
    // Needs the starting estimate, so it can only run after make_estimate. The resolved settings,
    // not the given ones, drive the path and are returned.
    const PathSettings settings = resolved_settings(given, start);
    const PathContext context{problem, settings, [] { Rcpp::checkUserInterrupt(); }};
    // Stays empty when no progress function was given, and is passed on in that state.
    SolutionHook found;
    if (!Rf_isNull(progressSEXP)) {
        Rcpp::Function progress(progressSEXP);
        // Captured by value because the hook is called after this block has ended and the local
        // `progress` is gone. It passes the number of clusters, the penalty and the fit count, and
        // ignores what the R function returns. back() requires that at least one solution is
        // stored when the hook is called.
        found = [progress](const PathResult& result) {
            const Solution& last = result.solutions.back();
            progress(static_cast<int>(last.R.cols()), last.lambda, result.fits);
        };
    }
    const PathResult result = lambda_values.empty()
                                  ? automatic_path(context, start, found)
                                  : given_path(context, start, lambda_values, found);
    rcpp_result_gen = result_list(result, settings);
    return rcpp_result_gen;
    END_RCPP
}
