#include "path/group_moves.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <Eigen/Cholesky>

#include "update/wide_cholesky.h"

namespace pelivar {

namespace {

// Union-find over the clusters.
struct Components {
    std::vector<int> parent;
    int count;

    explicit Components(int n) : parent(n), count(n) {
        std::iota(parent.begin(), parent.end(), 0);
    }
    int find(int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    bool join(int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b) return false;
        parent[std::max(a, b)] = std::min(a, b);
        --count;
        return true;
    }
};

// Position of Delta[a, b] (a <= b) in the upper triangle, column by column.
inline int upper_position(int a, int b) {
    if (a > b) std::swap(a, b);
    return b * (b + 1) / 2 + a;
}

}  // namespace

VectorXi cluster_groups(const WarmState& state, int most) {
    const int K = state.cluster_count();
    VectorXi groups(K);
    if (K <= most) {
        std::iota(groups.data(), groups.data() + K, 0);
        return groups;
    }
    struct Link {
        double distance;
        int k, l;
    };
    std::vector<Link> links;
    const SparseMatrixXd& D = state.vars.D;
    for (int l = 0; l < D.outerSize(); ++l) {
        for (SparseMatrixXd::InnerIterator it(D, l); it; ++it) {
            const int k = static_cast<int>(it.row());
            if (k >= l) continue;
            if (!std::isfinite(it.value())) return VectorXi();
            links.push_back({it.value(), k, l});
        }
    }
    if (links.empty()) return VectorXi();
    // Kruskal's order: joining the nearest links first until `most` groups
    // remain is single linkage cut at `most` groups.
    std::sort(links.begin(), links.end(),
              [](const Link& a, const Link& b) { return a.distance < b.distance; });
    Components components(K);
    for (const Link& link : links) {
        if (components.count <= most) break;
        components.join(link.k, link.l);
    }
    std::vector<int> label(K, -1);
    int next = 0;
    for (int k = 0; k < K; ++k) {
        const int root = components.find(k);
        if (label[root] < 0) label[root] = next++;
        groups[k] = label[root];
    }
    return groups;
}

bool group_step(const Problem& problem, const WarmState& state, double lambda,
                const VectorXi& groups, VectorXd& delta) {
    const Variables& vars = state.vars;
    const int K = state.cluster_count();
    const int P = static_cast<int>(vars.u.size());
    const int G = groups.maxCoeff() + 1;
    const int m1 = G * (G + 1) / 2;
    const int m = m1 + G;

    MatrixXd Theta(P, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P; ++i)
            Theta(i, j) = i == j ? vars.A[vars.u[i]] : vars.R(vars.u[i], vars.u[j]);
    const Eigen::LLT<MatrixXd> factor(Theta);
    if (factor.info() != Eigen::Success) return false;
    const MatrixXd Sigma = factor.solve(MatrixXd::Identity(P, P));

    VectorXi group(P);
    VectorXi group_size = VectorXi::Zero(G);
    for (int i = 0; i < P; ++i) {
        group[i] = groups[vars.u[i]];
        ++group_size[group[i]];
    }
    // U = Sigma Z, C = Z^T Sigma Z, F = Z^T (Sigma o Sigma) Z, and the group
    // sums of S, of diag(S) and of diag(Sigma).
    MatrixXd U = MatrixXd::Zero(P, G);
    MatrixXd F_rows = MatrixXd::Zero(P, G);
    for (int j = 0; j < P; ++j) {
        for (int i = 0; i < P; ++i) {
            U(i, group[j]) += Sigma(i, j);
            F_rows(i, group[j]) += Sigma(i, j) * Sigma(i, j);
        }
    }
    MatrixXd C = MatrixXd::Zero(G, G), F = MatrixXd::Zero(G, G);
    VectorXd residual_diagonal = VectorXd::Zero(G);
    for (int i = 0; i < P; ++i) {
        C.row(group[i]) += U.row(i);
        F.row(group[i]) += F_rows.row(i);
        residual_diagonal[group[i]] += problem.S(i, i) - Sigma(i, i);
    }
    const MatrixXd Q = block_sums(problem.S, group, G) - C;
    // T[c](a, b): sum over the variables i of group c of U[i, a] U[i, b].
    std::vector<MatrixXd> T(G, MatrixXd::Zero(G, G));
    for (int i = 0; i < P; ++i) T[group[i]].noalias() += U.row(i).transpose() * U.row(i);

    // The likelihood's part. Coordinate j of the upper triangle moves Theta by
    // Z (E_ab + E_ba) Z^T (a < b) or Z E_aa Z^T - diag(Z_a) (a = b); those of
    // A by diag(Z_a).
    std::vector<int> first(m1), second(m1);
    for (int b = 0; b < G; ++b)
        for (int a = 0; a <= b; ++a) {
            first[upper_position(a, b)] = a;
            second[upper_position(a, b)] = b;
        }
    MatrixXd H = MatrixXd::Zero(m, m);
    VectorXd gradient(m);
    for (int j = 0; j < m1; ++j) {
        const int a = first[j], b = second[j];
        const bool off_j = a != b;
        const double f_j = off_j ? std::sqrt(2.0) : std::sqrt(0.5);
        gradient[j] = off_j ? 2.0 * Q(a, b) : Q(a, a) - residual_diagonal[a];
        for (int i = 0; i < m1; ++i) {
            const int c = first[i], d = second[i];
            const double f_i = c != d ? std::sqrt(2.0) : std::sqrt(0.5);
            H(i, j) = (C(c, a) * C(d, b) + C(c, b) * C(d, a)) * f_i * f_j;
        }
        // Cross terms with the diagonal moves: tr(Sigma X_j Sigma diag(Z_c)).
        for (int c = 0; c < G; ++c) {
            const double cross = (off_j ? 2.0 : 1.0) * T[c](a, b);
            // With dA[c]:
            H(m1 + c, j) += cross;
            H(j, m1 + c) += cross;
            // With Delta[c, c], whose move holds -diag(Z_c):
            const int cc = upper_position(c, c);
            H(cc, j) -= cross;
            H(j, cc) -= cross;
        }
    }
    for (int c = 0; c < G; ++c) {
        gradient[m1 + c] = residual_diagonal[c];
        const int cc = upper_position(c, c);
        for (int d = 0; d < G; ++d) {
            const int dd = upper_position(d, d);
            H(m1 + c, m1 + d) += F(c, d);
            H(cc, dd) += F(c, d);
            H(cc, m1 + d) -= F(c, d);
            H(m1 + d, cc) -= F(c, d);
        }
    }

    // The clusterpath's part: links between clusters of different groups.
    // The move adds t_h = Delta[g_k, h] - Delta[g_l, h] to every term of the
    // squared distance from a cluster of group h, and dA[g_k] - dA[g_l] to
    // (A[k] - A[l]): the squared distance becomes
    // d^2 + sum_h (2 s_h t_h + n_h t_h^2) + 2 c_A t_A + t_A^2.
    if (lambda > 0) {
        const VectorXi& p = vars.p;
        const MatrixXd& R = vars.R;
        VectorXd s(G + 1), n(G + 1), J = VectorXd::Zero(m);
        std::vector<int> plus(G + 1), minus(G + 1);
        // The coordinates a link's J touches: at most 2 (G + 1) of the m.
        std::vector<int> touched;
        touched.reserve(2 * (G + 1));
        for (int l = 0; l < state.W.outerSize(); ++l) {
            for (SparseMatrixXd::InnerIterator it(state.W, l); it; ++it) {
                const int k = static_cast<int>(it.row());
                if (k >= l || groups[k] == groups[l]) continue;
                const double w = lambda * it.value();
                s.setZero();
                n.setZero();
                const double c_A = vars.A[k] - vars.A[l];
                double d2 = c_A * c_A;
                for (int i = 0; i < K; ++i) {
                    double c, multiplicity;
                    if (i == k) {
                        c = R(k, k) - R(l, k);
                        multiplicity = p[k] - 1;
                    } else if (i == l) {
                        c = R(k, l) - R(l, l);
                        multiplicity = p[l] - 1;
                    } else {
                        c = R(i, k) - R(i, l);
                        multiplicity = p[i];
                    }
                    d2 += multiplicity * c * c;
                    s[groups[i]] += multiplicity * c;
                    n[groups[i]] += multiplicity;
                }
                s[G] = c_A;
                n[G] = 1.0;
                const double d = std::sqrt(d2);
                if (!(d > 0)) continue;
                for (int h = 0; h < G; ++h) {
                    plus[h] = upper_position(groups[k], h);
                    minus[h] = upper_position(groups[l], h);
                }
                plus[G] = m1 + groups[k];
                minus[G] = m1 + groups[l];
                touched.clear();
                for (int h = 0; h <= G; ++h) {
                    touched.push_back(plus[h]);
                    touched.push_back(minus[h]);
                }
                std::sort(touched.begin(), touched.end());
                touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
                for (int h = 0; h <= G; ++h) {
                    J[plus[h]] += 2.0 * s[h];
                    J[minus[h]] -= 2.0 * s[h];
                }
                const double slope = w / (2.0 * d);
                for (const int i : touched) gradient[i] += slope * J[i];
                // w d = w sqrt(d^2): Hessian w (H(d^2) / (2 d) - J J^T / (4 d^3)).
                for (int h = 0; h <= G; ++h) {
                    const double weight = 2.0 * n[h] * w / (2.0 * d);
                    H(plus[h], plus[h]) += weight;
                    H(minus[h], minus[h]) += weight;
                    H(plus[h], minus[h]) -= weight;
                    H(minus[h], plus[h]) -= weight;
                }
                // J is zero off `touched`: the rank-one term on those
                // entries alone.
                const double curvature = w / (4.0 * d * d * d);
                for (const int j : touched) {
                    const double scaled = curvature * J[j];
                    for (const int i : touched) H(i, j) -= scaled * J[i];
                }
                for (const int i : touched) J[i] = 0.0;
            }
        }
    }

    // The within value of a group of one variable moves nothing.
    std::vector<int> free;
    for (int j = 0; j < m1; ++j)
        if (first[j] != second[j] || group_size[first[j]] > 1) free.push_back(j);
    for (int c = 0; c < G; ++c) free.push_back(m1 + c);
    const int f = static_cast<int>(free.size());
    MatrixXd H_free(f, f);
    VectorXd g_free(f);
    for (int j = 0; j < f; ++j) {
        g_free[j] = gradient[free[j]];
        for (int i = 0; i < f; ++i) H_free(i, j) = H(free[i], free[j]);
    }
    VectorXd step = -g_free;
    if (wide_cholesky_available()) {
        VectorXd scratch(static_cast<Eigen::Index>(wide_cholesky_scratch(f)));
        if (!wide_cholesky_solve(f, H_free.data(), f, scratch.data(), step.data())) return false;
    } else {
        const Eigen::LLT<MatrixXd> newton(H_free);
        if (newton.info() != Eigen::Success) return false;
        step = newton.solve(step);
    }
    if (!step.allFinite()) return false;
    delta = VectorXd::Zero(m);
    for (int j = 0; j < f; ++j) delta[free[j]] = step[j];
    return true;
}

WarmState moved_by_groups(const WarmState& state, const VectorXi& groups, const VectorXd& delta,
                          double t) {
    const int K = state.cluster_count();
    const int G = groups.maxCoeff() + 1;
    const int m1 = G * (G + 1) / 2;
    MatrixXd R = state.vars.R;
    VectorXd A = state.vars.A;
    for (int l = 0; l < K; ++l) {
        A[l] += t * delta[m1 + groups[l]];
        for (int k = 0; k < K; ++k) R(k, l) += t * delta[upper_position(groups[k], groups[l])];
    }
    return WarmState{state.W, state.lasso_weights,
                     Variables(R, A, state.W, state.vars.p, state.vars.u)};
}

}  // namespace pelivar
