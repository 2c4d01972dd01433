/*
 * Turns the loss terms that depend on one cluster into coefficients of the step length t, so that
 * a line search can try many steps cheaply. The prepare methods read the state once and split the
 * trace, the log determinant, the linked pairs and the lasso entries into numbers and parallel
 * arrays. The call operator works from those stored values alone, so prepare must run first, and
 * again whenever the state, the direction or the cluster changes.
 */
#include "update/line_loss.h"

#include <algorithm>
#include <cmath>

#include "objective/lasso_penalty.h"
#include "state/clustered_matrix.h"
#include "state/dense_kernels.h"

namespace pelivar {

// Forms the product with R_star0_inv itself, then hands over to the other overload. That one
// writes Bdr_ but not Br_, so passing the member by reference is sound.
void LineLoss::prepare(const Variables& state, const PartialLossConstants& constants,
                       const MatrixXd& R_star0_inv, const SparseMatrixXd& W,
                       const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                       double lasso_lambda, double lasso_eps, int k) {
    const MatrixXd& R = state.R;
    const int K = static_cast<int>(R.cols());
    r_.resize(K - 1);
    r_.head(k) = R.row(k).head(k).transpose();
    r_.tail(K - 1 - k) = R.row(k).tail(K - 1 - k).transpose();
    symmetric_product(Br_, R_star0_inv, r_);
    prepare(state, constants, R_star0_inv, Br_, W, lasso_weights, d, lambda, lasso_lambda,
            lasso_eps, k);
}

void LineLoss::prepare(const Variables& state, const PartialLossConstants& constants,
                       const MatrixXd& R_star0_inv, const VectorXd& Br, const SparseMatrixXd& W,
                       const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                       double lasso_lambda, double lasso_eps, int k) {
    const MatrixXd& R = state.R;
    const VectorXd& A = state.A;
    const VectorXi& p = state.p;
    const int K = static_cast<int>(R.cols());
    const double pk = static_cast<double>(p[k]);
    const double dA = d[0];
    const double dK = d[1 + k];
    p_k_ = pk;
    lambda_ = lambda;
    lasso_lambda_ = lasso_lambda;
    lasso_eps_ = lasso_eps;

    // Row k of R and of d without entry k (k-dropped order).
    r_.resize(K - 1);
    dr_.resize(K - 1);
    r_.head(k) = R.row(k).head(k).transpose();
    r_.tail(K - 1 - k) = R.row(k).tail(K - 1 - k).transpose();
    // d holds the change of A[k] first and that of R[m, k] at 1 + m, so the entry left out here is
    // d[1 + k]. With K = 4 and k = 1, dr_ takes d[1], d[3] and d[4].
    dr_.head(k) = d.segment(1, k);
    dr_.tail(K - 1 - k) = d.tail(K - 1 - k);

    // Trace part (a0 - h0) S_trace + h0 S_block + 2 S_between . r.
    trace0_ = (A[k] - R(k, k)) * constants.S_trace +
              (R(k, k) * constants.S_block + 2.0 * constants.S_between.dot(r_));
    // The trace part is linear in A[k], R[k, k] and r, so its slope is the same formula applied to
    // their changes.
    trace1_ = (dA - dK) * constants.S_trace +
              (dK * constants.S_block + 2.0 * constants.S_between.dot(dr_));

    // Log part (p - 1) log(a0 - h0) + log(c).
    log_contrast_factor_ = pk - 1.0;
    contrast0_ = A[k] - R(k, k);
    contrast1_ = dA - dK;
    symmetric_product(Bdr_, R_star0_inv, dr_);
    // c = A[k] + (p - 1) R[k, k] - p r'Br with r replaced by r + t dr, sorted by powers of t. The
    // cross term 2 r'B dr is written as its two halves, which reuse the products Br and Bdr_.
    schur0_ = (pk - 1.0) * R(k, k) - pk * r_.dot(Br) + A[k];
    schur1_ = (pk - 1.0) * dK - pk * (dr_.dot(Br) + r_.dot(Bdr_)) + dA;
    schur2_ = -pk * dr_.dot(Bdr_);

    // Entries of the previous cluster must go, since the arrays are filled by appending; clearing
    // keeps their capacity.
    near_weight_.clear();
    near_a_.clear();
    near_b_.clear();
    near_c_.clear();
    far_weight_.clear();
    far_e_.clear();
    far_x_.clear();
    far_y_.clear();
    if (lambda > 0 && W.cols() > 0) {
        // Every linked pair once, from the strict lower triangle, as
        // loss_partial sums them.
        for (int i = 0; i < W.outerSize(); ++i) {
            // e has no row check of its own: it pairs with w only because both matrices share
            // pattern and order, so it must advance on skipped entries too.
            SparseMatrixXd::InnerIterator e(constants.D2_without_k, i);
            for (SparseMatrixXd::InnerIterator w(W, i); w; ++w, ++e) {
                const int j = w.row();
                if (j <= i) continue;
                if (j == k || i == k) {
                    // Distance of k to l: every term is a weight times
                    // (x + t y)^2, x the difference now and y its slope.
                    const int l = j == k ? i : j;
                    double a = 0.0, b = 0.0, c = 0.0;
                    // b is gathered without its factor 2, which the call operator puts back.
                    auto add = [&](double weight, double x, double y) {
                        a += weight * x * x;
                        b += weight * x * y;
                        c += weight * y * y;
                    };
                    add(1.0, A[k] - A[l], dA);
                    // Clusters k and l are left out here because their own rows count one member
                    // fewer, p - 1, in the two terms below. A cluster of one variable therefore
                    // adds nothing there.
                    for (int m = 0; m < K; ++m) {
                        if (m == k || m == l) continue;
                        add(static_cast<double>(p[m]), R(m, k) - R(m, l), d[1 + m]);
                    }
                    add(pk - 1.0, R(k, k) - R(l, k), dK - d[1 + l]);
                    // Only R[l, k] moves with cluster k; R[l, l] stays fixed, hence the slope -d[1
                    // + l].
                    add(static_cast<double>(p[l] - 1), R(l, l) - R(l, k), -d[1 + l]);
                    near_weight_.push_back(w.value());
                    near_a_.push_back(a);
                    near_b_.push_back(b);
                    near_c_.push_back(c);
                } else {
                    far_weight_.push_back(w.value());
                    far_e_.push_back(e.value());
                    far_x_.push_back(R(j, k) - R(i, k));
                    far_y_.push_back(d[1 + j] - d[1 + i]);
                }
            }
        }
    }

    lasso_weight_.clear();
    lasso_x_.clear();
    lasso_y_.clear();
    if (lasso_lambda > 0) {
        const int n = static_cast<int>(lasso_weights.rows());
        for (int i = 0; i < n; ++i) {
            const double weight = lasso_weights(i, k);
            // R[i, k] also stands at [k, i] in the symmetric matrix, so off the diagonal its
            // weight counts twice.
            lasso_weight_.push_back(i == k ? weight : 2.0 * weight);
            lasso_x_.push_back(R(i, k));
            lasso_y_.push_back(d[1 + i]);
        }
    }
}

// t must keep the contrast and the Schur complement positive, as the logarithm of a negative
// number is NaN; Newton_descent bounds its search by max_step_size for this.
double LineLoss::operator()(double t) const {
    const double trace_part = trace0_ + t * trace1_;
    const double contrast = contrast0_ + t * contrast1_;
    const double schur = schur0_ + t * (schur1_ + t * schur2_);
    const double log_part = log_contrast_factor_ * std::log(contrast) + std::log(schur);
    double result = trace_part - log_part;

    if (lambda_ > 0 && (!near_weight_.empty() || !far_weight_.empty())) {
        // Whole-array expressions, so that the square roots are taken a packet
        // at a time: the pairs away from k are most of the work of a trial.
        using Eigen::ArrayXd;
        using Eigen::Map;
        const auto near_count = static_cast<Eigen::Index>(near_weight_.size());
        const Map<const ArrayXd> near_weight(near_weight_.data(), near_count);
        const Map<const ArrayXd> near_a(near_a_.data(), near_count);
        const Map<const ArrayXd> near_b(near_b_.data(), near_count);
        const Map<const ArrayXd> near_c(near_c_.data(), near_count);
        const auto far_count = static_cast<Eigen::Index>(far_weight_.size());
        const Map<const ArrayXd> far_weight(far_weight_.data(), far_count);
        const Map<const ArrayXd> far_e(far_e_.data(), far_count);
        const Map<const ArrayXd> far_x(far_x_.data(), far_count);
        const Map<const ArrayXd> far_y(far_y_.data(), far_count);
        // With a = 1, b = -1 and c = 1, t = 1 gives 1 + (-2 + 1) = 0; a rounding error just below
        // that would make the square root NaN without the clamp.
        const double near =
            near_count > 0
                ? (near_weight * (near_a + t * (2.0 * near_b + t * near_c)).max(0.0).sqrt()).sum()
                : 0.0;
        const double far =
            far_count > 0 ? (far_weight * (far_e + p_k_ * (far_x + t * far_y).square()).sqrt()).sum()
                          : 0.0;
        result += lambda_ * (near + far);
    }

    if (lasso_lambda_ > 0) {
        double lasso = 0.0;
        for (std::size_t i = 0; i < lasso_weight_.size(); ++i) {
            lasso += lasso_weight_[i] * lasso_penalty(lasso_x_[i] + t * lasso_y_[i], lasso_eps_);
        }
        result += lasso_lambda_ * lasso;
    }
    return result;
}

}  // namespace pelivar
