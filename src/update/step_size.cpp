#include "update/step_size.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "state/clustered_matrix.h"

namespace pelivar {

namespace {

// Golden-section ratio (sqrt(5) - 1) / 2, its complement and its logarithm.
constexpr double rho = 0.6180339887498949;
constexpr double one_minus_rho = 0.3819660112501051;
constexpr double log_rho = -0.48121182505960336;

// Both ends of the admissible interval are kept this far inside the roots,
// relative to their size below 1: an absolute margin would close the interval
// when the Newton step is many orders of magnitude longer than the distance
// to the boundary (a state far from the solution, in data whose variances
// differ by orders of magnitude), and the cluster could never move.
constexpr double margin = 1e-12;

// Cap of the interval when the Schur complement is linear in t and has no
// root on one side.
constexpr double linear_cap = 10.0;

// Interval on which c(t) = c0 - h * t stays positive, capped at +-10.
// A zero or NaN slope leaves (-10, 10).
std::pair<double, double> linear_bounds(double c0, double h) {
    double lower = -linear_cap;
    double upper = linear_cap;
    const double root = c0 / h;
    if (h > 0) {
        upper = root < linear_cap ? root : linear_cap;
    } else if (h < 0) {
        lower = root > -linear_cap ? root : -linear_cap;
    }
    return {lower, upper};
}

// Row k of X without its entry k (k-dropped order).
VectorXd row_without_k(const MatrixXd& X, int k) {
    const int K = static_cast<int>(X.cols());
    VectorXd r(K - 1);
    r.head(k) = X.row(k).head(k).transpose();
    r.tail(K - 1 - k) = X.row(k).tail(K - 1 - k).transpose();
    return r;
}

// The same for the R part of a direction in the layout of gradient.
VectorXd direction_without_k(const VectorXd& d, int k) {
    const int K = static_cast<int>(d.size()) - 1;
    VectorXd dr(K - 1);
    dr.head(k) = d.segment(1, k);
    dr.tail(K - 1 - k) = d.tail(K - 1 - k);
    return dr;
}

// Number of golden-section iterations after which a bracket of length len is
// no longer than gss_tol; at least 2. A count that is not a number or does
// not fit an int (gss_tol <= 0, for instance) also gives 2.
int golden_section_iterations(double len, double gss_tol) {
    const double count = std::ceil(std::log(gss_tol / len) / log_rho);
    if (count > 2.0 && count <= static_cast<double>(std::numeric_limits<int>::max())) {
        return static_cast<int>(count);
    }
    return 2;
}

}  // namespace

namespace {

// The interval of max_step_size from the coefficients of the Schur complement
// along the line, c(t) = c0 + b1 t + a2 t^2, and of the contrast
// A[k] - R[k, k] + t (dA - dK) = gap - t e.
std::pair<double, double> admissible_steps(double c0, double b1, double a2, double gap,
                                           double e) {
    double lower;
    double upper;
    if (2 * a2 > -1e-12) {
        // c(t) is linear up to rounding (a2 vanishes when the direction
        // leaves the off-diagonal entries of row k alone, as under a full
        // mask, and for a single cluster): bound it by the root of
        // c0 + b1 * t. Dividing by a clamped 2 * a2 instead would put the
        // upper end at 0 or scale the true root down, and the cluster could
        // not move.
        std::tie(lower, upper) = linear_bounds(c0, -b1);
    } else {
        double disc = b1 * b1 - 4 * a2 * c0;
        if (disc < 0) disc = 0;
        const double s = std::sqrt(disc);
        const double den = 2 * a2;
        const double t1 = (-b1 - s) / den;
        const double t2 = (s - b1) / den;
        lower = std::min(t1, t2);
        upper = std::max(t1, t2);
    }

    // A[k] - R[k, k] + t * (dA - dK) > 0, also for a singleton cluster.
    if (e > 0) {
        const double bound = gap / e;
        if (bound < upper) upper = bound;
    } else if (e < 0) {
        const double bound = gap / e;
        if (bound > lower) lower = bound;
    }

    lower = lower + margin * std::min(1.0, std::abs(lower));
    upper = upper - margin * std::min(1.0, std::abs(upper));
    if (upper < 0) upper = 0;
    return {lower, upper};
}

}  // namespace

std::pair<double, double> max_step_size(const Variables& state, const MatrixXd& R_star0_inv,
                                        const VectorXd& d, int k) {
    const MatrixXd& R = state.R;
    const int K = static_cast<int>(R.cols());
    const double pk = static_cast<double>(state.p[k]);
    const double dA = d[0];
    const double dK = d[1 + k];

    // Schur complement of cluster k along the line:
    // c(t) = c0 + b1 * t + a2 * t^2, with a2 <= 0 for a positive definite
    // R_star0_inv; linear for a single cluster.
    double c0 = (pk - 1) * R(k, k) + state.A[k];
    double b1 = dA + (pk - 1) * dK;
    double a2 = 0.0;
    if (K >= 2) {
        const VectorXd r = row_without_k(R, k);
        const VectorXd dr = direction_without_k(d, k);
        const VectorXd Br = R_star0_inv * r;
        const VectorXd Bdr = R_star0_inv * dr;
        c0 -= pk * r.dot(Br);
        b1 += 2 * pk * -dr.dot(Br);
        a2 = -pk * dr.dot(Bdr);
    }
    return admissible_steps(c0, b1, a2, state.A[k] - R(k, k), dK - dA);
}

std::pair<double, double> max_step_size(const LineLoss& line) {
    const LineLoss::Coefficients c = line.coefficients();
    return admissible_steps(c.schur0, c.schur1, c.schur2, c.contrast0, -c.contrast1);
}

namespace {

// Where a golden-section search ended: the midpoint it chose, whether its
// loss is a number below the loss at t = 0, and the final bracket.
struct GoldenSectionResult {
    double t;
    bool accepted;
    double a;  // final bracket [a, b]
    double b;
};

// Golden-section search of f over [lower, upper] (lower < upper) to a final
// bracket no longer than gss_tol: n + 4 evaluations of f, the last at the
// midpoint t of the final bracket.
template <typename Loss>
GoldenSectionResult golden_section(Loss& f, double lower, double upper, double gss_tol) {
    const double f0 = f(0.0);

    double len = upper - lower;
    const int n = golden_section_iterations(len, gss_tol);

    double a = lower;
    double b = upper;
    double x1 = one_minus_rho * len + a;
    double x2 = rho * len + a;
    double f1 = f(x1);
    double f2 = f(x2);

    for (int i = 0; i < n; ++i) {
        len = len * rho;
        // A NaN on either side fails the comparison and takes the second
        // branch.
        if (f1 < f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = one_minus_rho * len + a;
            f1 = f(x1);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = rho * len + a;
            f2 = f(x2);
        }
    }

    const double t = f1 < f2 ? (a + x2) / 2 : (x1 + b) / 2;
    const double ft = f(t);

    // A NaN loss at t means the step leaves the region where the loss is
    // defined (or d itself is not a number); taking it would turn the whole
    // estimate into NaN. A NaN f0 alone does not block a step to a point
    // where the loss is a number.
    const bool accepted = !std::isnan(ft) && !(f0 <= ft);
    return {t, accepted, a, b};
}

// loss_partial along t * d through one working copy of R and A: every trial
// s is reached by adding s * d to the copy at t = 0 and left by adding
// -s * d, so a trial costs O(K) besides the loss itself.
class WorkingCopyLoss {
public:
    WorkingCopyLoss(const Variables& state, const PartialLossConstants& constants,
                    const MatrixXd& R_star0_inv, const MatrixXd& S, const SparseMatrixXd& W,
                    const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                    double lasso_lambda, double lasso_eps, int k)
        : state_(state), constants_(constants), R_star0_inv_(R_star0_inv), S_(S), W_(W),
          lasso_weights_(lasso_weights), d_(d), lambda_(lambda), lasso_lambda_(lasso_lambda),
          lasso_eps_(lasso_eps), k_(k), R_(state.R), A_(state.A), step_(d.size()) {}

    double operator()(double s) {
        if (s == 0.0) return loss();
        step_.noalias() = s * d_;
        update_RA_inplace(R_, A_, step_, k_);
        const double f = loss();
        step_.noalias() = -s * d_;
        update_RA_inplace(R_, A_, step_, k_);
        return f;
    }

private:
    double loss() const {
        return loss_partial(state_, constants_, R_, A_, R_star0_inv_, S_, W_, lasso_weights_,
                            lambda_, lasso_lambda_, lasso_eps_, k_);
    }

    const Variables& state_;
    const PartialLossConstants& constants_;
    const MatrixXd& R_star0_inv_;
    const MatrixXd& S_;
    const SparseMatrixXd& W_;
    const MatrixXd& lasso_weights_;
    const VectorXd& d_;
    double lambda_, lasso_lambda_, lasso_eps_;
    int k_;
    MatrixXd R_;
    VectorXd A_;
    VectorXd step_;
};

// A bracket shorter than this fraction of the searched interval is not
// searched again.
constexpr double smallest_zoom = 1e-14;

}  // namespace

double step_size_gss(const Variables& state, const PartialLossConstants& constants,
                     const MatrixXd& R_star0_inv, const MatrixXd& S, const SparseMatrixXd& W,
                     const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                     double lasso_lambda, double lasso_eps, int k, double lower, double upper,
                     double gss_tol) {
    if (lower >= upper) return 0.0;
    WorkingCopyLoss f(state, constants, R_star0_inv, S, W, lasso_weights, d, lambda,
                      lasso_lambda, lasso_eps, k);
    const GoldenSectionResult result = golden_section(f, lower, upper, gss_tol);
    return result.accepted ? result.t : 0.0;
}

double step_size_search(const LineLoss& f, double upper, double gss_tol) {
    if (!(upper > 0.0)) return 0.0;
    GoldenSectionResult result = golden_section(f, 0.0, upper, gss_tol);
    // The partial loss is convex along d, so a refused step whose final
    // bracket never left t = 0 means the minimum lies closer to 0 than the
    // search could resolve: next to a fusion the penalty has no curvature
    // along the line that closes the distance, and the Newton step overshoots
    // the kink there by orders of magnitude. Search that bracket again, to
    // gss_tol relative to its length.
    while (!result.accepted && result.a == 0.0 && result.b > smallest_zoom * upper) {
        const double b = result.b;
        result = golden_section(f, 0.0, b, gss_tol * b);
    }
    return result.accepted ? result.t : 0.0;
}

double step_size_search(const Variables& state, const PartialLossConstants& constants,
                        const MatrixXd& R_star0_inv, const MatrixXd& /* S */,
                        const SparseMatrixXd& W, const MatrixXd& lasso_weights,
                        const VectorXd& d, double lambda, double lasso_lambda, double lasso_eps,
                        int k, double upper, double gss_tol) {
    LineLoss f;
    f.prepare(state, constants, R_star0_inv, W, lasso_weights, d, lambda, lasso_lambda,
              lasso_eps, k);
    return step_size_search(f, upper, gss_tol);
}

}  // namespace pelivar
