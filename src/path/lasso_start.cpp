#include "path/lasso_start.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>

namespace pelivar {

namespace {

// Passes of coordinate descent over the active set before its values are
// solved for.
constexpr int passes_before_solve = 4;

inline double soft_threshold(double z, double t) {
    if (z > t) return z - t;
    if (z < -t) return z + t;
    return 0.0;
}

}  // namespace

bool lasso_estimate(const MatrixXd& S, const MatrixXd& rho, MatrixXd& Theta,
                    const LassoStartSettings& settings, bool* converged_out) {
    const int P = static_cast<int>(S.cols());
    if (P < 2) return false;
    double scale = 0.0;
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P; ++i)
            if (i != j) scale += std::abs(S(i, j));
    scale /= static_cast<double>(P) * (P - 1);
    if (!(scale > 0)) scale = S.diagonal().cwiseAbs().mean();
    if (!(scale > 0) || !std::isfinite(scale)) return false;

    // W starts at S; its diagonal, unpenalised, stays there. Column j of B
    // holds the coefficients of variable j on the others (B[j, j] = 0), kept
    // from sweep to sweep as the start of the next regression.
    //
    // A regression works on its active set, the coefficients that are not 0:
    // the gradient of coefficient i, s_ij - (W beta)_i, costs one product
    // over the active set, and passes over the active set alone alternate
    // with passes over every coefficient until one of these moves nothing.
    MatrixXd W = S;
    MatrixXd B = MatrixXd::Zero(P, P);
    std::vector<int> active;
    std::vector<char> is_active(P, 0);
    std::vector<int> snapshot;
    const double coefficient_tolerance = settings.coefficient_tolerance * scale;
    bool converged = false;
    for (int sweep = 0; sweep < settings.max_sweeps && !converged; ++sweep) {
        double change = 0.0;
        for (int j = 0; j < P; ++j) {
            auto beta = B.col(j);
            active.clear();
            std::fill(is_active.begin(), is_active.end(), 0);
            for (int i = 0; i < P; ++i) {
                if (beta[i] != 0.0) {
                    active.push_back(i);
                    is_active[i] = 1;
                }
            }
            double largest = 0.0;
            auto update = [&](int i) {
                const double w = W(i, i);
                const double old = beta[i];
                double z = S(i, j) + w * old;
                // W is symmetric: column i holds row i, contiguous.
                const double* w_i = W.col(i).data();
                for (const int k : active) z -= w_i[k] * beta[k];
                const double next = soft_threshold(z, rho(i, j)) / w;
                if (next == old) return;
                beta[i] = next;
                largest = std::max(largest, std::abs(next - old));
                if (next != 0.0 && !is_active[i]) {
                    active.push_back(i);
                    is_active[i] = 1;
                } else if (next == 0.0 && is_active[i]) {
                    active.erase(std::find(active.begin(), active.end(), i));
                    is_active[i] = 0;
                }
            };
            // Coordinate descent settles the signs of the active set fast
            // and its values slowly where the variables are correlated:
            // with the signs held, the values solve the linear system
            // W_AA beta_A = s_A - rho_A sign(beta_A), which is taken when
            // it keeps every sign.
            auto solve_on_active = [&]() {
                const int m = static_cast<int>(active.size());
                MatrixXd W_AA(m, m);
                VectorXd right(m);
                for (int b = 0; b < m; ++b) {
                    for (int a = 0; a < m; ++a) W_AA(a, b) = W(active[a], active[b]);
                    const int i = active[b];
                    right[b] = S(i, j) - rho(i, j) * (beta[i] > 0 ? 1.0 : -1.0);
                }
                const Eigen::LLT<MatrixXd> factor(W_AA);
                if (factor.info() != Eigen::Success) return false;
                const VectorXd solution = factor.solve(right);
                for (int b = 0; b < m; ++b) {
                    if (!(solution[b] * beta[active[b]] > 0)) return false;
                }
                for (int b = 0; b < m; ++b) beta[active[b]] = solution[b];
                return true;
            };
            bool full = true;
            int since_solve = 0;
            for (int pass = 0; pass < settings.max_passes; ++pass) {
                largest = 0.0;
                if (full) {
                    for (int i = 0; i < P; ++i)
                        if (i != j) update(i);
                } else {
                    snapshot = active;
                    for (const int i : snapshot) update(i);
                }
                if (largest <= coefficient_tolerance) {
                    if (full) break;
                    full = true;
                    continue;
                }
                full = false;
                if (++since_solve >= passes_before_solve && !active.empty()) {
                    since_solve = 0;
                    // A full pass then checks the conditions everywhere.
                    if (solve_on_active()) full = true;
                }
            }
            // The new column of W: W_11 beta.
            VectorXd column = VectorXd::Zero(P);
            for (const int k : active) column.noalias() += beta[k] * W.col(k);
            for (int i = 0; i < P; ++i) {
                if (i == j) continue;
                change += std::abs(column[i] - W(i, j));
                W(i, j) = column[i];
                W(j, i) = column[i];
            }
        }
        change /= static_cast<double>(P) * (P - 1);
        if (!std::isfinite(change)) return false;
        converged = change <= settings.tolerance * scale;
    }
    if (converged_out) *converged_out = converged;

    // Theta[j, j] = 1 / (W[j, j] - w_j . beta_j), Theta[-j, j] = -beta_j Theta[j, j].
    MatrixXd estimate(P, P);
    for (int j = 0; j < P; ++j) {
        const double inner = W.col(j).dot(B.col(j));
        const double diagonal = 1.0 / (W(j, j) - inner);
        estimate.col(j) = -diagonal * B.col(j);
        estimate(j, j) = diagonal;
    }
    estimate = 0.5 * (estimate + estimate.transpose()).eval();
    if (!estimate.allFinite()) return false;
    const Eigen::LLT<MatrixXd> factor(estimate);
    if (factor.info() != Eigen::Success) return false;
    Theta = std::move(estimate);
    return true;
}

}  // namespace pelivar
