#include "path/duality_gap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "objective/lasso_penalty.h"

namespace pelivar {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// A gradient, or a linear functional, in the coordinates of a clustered
// estimate at the level: A[k], and R[k, l] for k <= l, the latter held in a
// symmetric matrix (the coordinate R[k, l] stored at both (k, l) and (l, k)).
struct Coordinates {
    MatrixXd R;
    VectorXd A;

    explicit Coordinates(int K) : R(MatrixXd::Zero(K, K)), A(VectorXd::Zero(K)) {}
};

// The distance between linked clusters k and l is the norm of their
// difference vector: A[k] - A[l] first, then for every cluster i the entry
// sqrt(p_i) (R[i, k] - R[i, l]) (i != k, l), sqrt(p_k - 1) (R[k, k] - R[l, k])
// (i = k) and sqrt(p_l - 1) (R[l, l] - R[l, k]) (i = l).
struct LinkGeometry {
    VectorXd sqrt_p;        // sqrt(p_i)
    VectorXd sqrt_p_minus;  // sqrt(p_i - 1)

    explicit LinkGeometry(const VectorXi& p)
        : sqrt_p(p.cast<double>().array().sqrt()),
          sqrt_p_minus((p.cast<double>().array() - 1.0).sqrt()) {}

    double weight(int i, int k, int l) const {
        return i == k || i == l ? sqrt_p_minus[i] : sqrt_p[i];
    }

    void difference(const MatrixXd& R, const VectorXd& A, int k, int l, double* v) const {
        const int K = static_cast<int>(A.size());
        v[0] = A[k] - A[l];
        for (int i = 0; i < K; ++i) v[1 + i] = sqrt_p[i] * (R(i, k) - R(i, l));
        v[1 + k] = sqrt_p_minus[k] * (R(k, k) - R(l, k));
        v[1 + l] = sqrt_p_minus[l] * (R(l, l) - R(l, k));
    }

    // c times the transpose of the difference map applied to y: the
    // coordinates of c y . (difference vector), added to `out`.
    void scatter(const double* y, double c, int k, int l, Coordinates& out) const {
        const int K = static_cast<int>(out.A.size());
        out.A[k] += c * y[0];
        out.A[l] -= c * y[0];
        for (int i = 0; i < K; ++i) {
            if (i == k || i == l) continue;
            const double s = c * sqrt_p[i] * y[1 + i];
            out.R(i, k) += s;
            out.R(k, i) += s;
            out.R(i, l) -= s;
            out.R(l, i) -= s;
        }
        const double s_k = c * sqrt_p_minus[k] * y[1 + k];
        const double s_l = c * sqrt_p_minus[l] * y[1 + l];
        out.R(k, k) += s_k;
        out.R(l, l) += s_l;
        out.R(k, l) -= s_k + s_l;
        out.R(l, k) -= s_k + s_l;
    }

    // The same into the columns of k and l alone (contiguous in memory): the
    // coordinate R[i, k] is then the sum of the entries (i, k) and (k, i),
    // which symmetrize_columns forms once all links are in.
    void scatter_columns(const double* y, double c, int k, int l, Coordinates& out) const {
        const int K = static_cast<int>(out.A.size());
        out.A[k] += c * y[0];
        out.A[l] -= c * y[0];
        double* column_k = out.R.col(k).data();
        double* column_l = out.R.col(l).data();
        for (int i = 0; i < K; ++i) {
            const double s = c * sqrt_p[i] * y[1 + i];
            column_k[i] += s;
            column_l[i] -= s;
        }
        // Entries k and l of the loop above belong to the pair's own
        // coordinates, with other weights.
        const double t_k = c * sqrt_p[k] * y[1 + k];
        const double t_l = c * sqrt_p[l] * y[1 + l];
        column_k[k] -= t_k;
        column_l[k] += t_k;
        column_k[l] -= t_l;
        column_l[l] += t_l;
        const double s_k = c * sqrt_p_minus[k] * y[1 + k];
        const double s_l = c * sqrt_p_minus[l] * y[1 + l];
        column_k[k] += s_k;
        column_l[l] += s_l;
        column_k[l] -= s_k + s_l;
    }

    // c times the difference map applied to the coordinates x.
    void gather(const Coordinates& x, double c, int k, int l, double* y) const {
        const int K = static_cast<int>(x.A.size());
        y[0] = c * (x.A[k] - x.A[l]);
        for (int i = 0; i < K; ++i) y[1 + i] = c * sqrt_p[i] * (x.R(i, k) - x.R(i, l));
        y[1 + k] = c * sqrt_p_minus[k] * (x.R(k, k) - x.R(k, l));
        y[1 + l] = c * sqrt_p_minus[l] * (x.R(l, l) - x.R(k, l));
    }
};

// Entries (i, k) and (k, i) summed into both, for i != k.
void symmetrize_columns(MatrixXd& R) {
    const Eigen::Index K = R.cols();
    for (Eigen::Index k = 0; k < K; ++k)
        for (Eigen::Index i = k + 1; i < K; ++i) {
            const double sum = R(i, k) + R(k, i);
            R(i, k) = sum;
            R(k, i) = sum;
        }
}

struct InsideLink {
    int k;
    int l;
    double c;  // lambda times the link's weight
};

// The multipliers of the inside links as the columns of a (K + 1) x n matrix,
// and the map from multipliers to coordinates with its adjoint. Only the
// coordinates of the clusters that inside links join move (A[c], and R[i, c]
// for every i), so the map works on those alone, held in one flat vector
// with every coordinate once: a few links among many clusters cost O(n K)
// per application, not O(K^2). The coordinates are weighted by `scale`, the
// square root of a Jacobi preconditioner of the normal equations.
struct MultiplierMap {
    const LinkGeometry& geometry;
    const std::vector<InsideLink>& links;
    int K;
    std::vector<int> touched;  // the clusters inside links join
    VectorXi A_index;          // flat position of A[c], by slot of c
    Eigen::MatrixXi R_index;   // flat position of R[i, c] (K x slots)
    std::vector<int> slot;     // slot of every cluster (-1 when untouched)
    VectorXd scale;

    MultiplierMap(const LinkGeometry& g, const std::vector<InsideLink>& inside, int clusters)
        : geometry(g), links(inside), K(clusters), slot(clusters, -1) {
        for (const InsideLink& link : links) {
            for (int c : {link.k, link.l}) {
                if (slot[c] < 0) {
                    slot[c] = static_cast<int>(touched.size());
                    touched.push_back(c);
                }
            }
        }
        const int m = static_cast<int>(touched.size());
        A_index.resize(m);
        R_index.resize(K, m);
        int n = 0;
        for (int s = 0; s < m; ++s) A_index[s] = n++;
        for (int s = 0; s < m; ++s) {
            const int c = touched[s];
            for (int i = 0; i < K; ++i) {
                const int t = slot[i];
                // R[i, c] and R[c, i] are one coordinate: the slot seen
                // first holds it.
                R_index(i, s) = (t >= 0 && t < s) ? R_index(c, t) : n++;
            }
        }
        // The diagonal of M M^T: every multiplier entry adds its squared
        // coefficient to the coordinates it moves.
        VectorXd diagonal = VectorXd::Zero(n);
        VectorXd y(K + 1);
        for (const InsideLink& link : links) {
            y[0] = link.c;
            for (int i = 0; i < K; ++i) y[1 + i] = link.c * geometry.weight(i, link.k, link.l);
            scatter(y.data(), 1.0, link.k, link.l, diagonal, true);
        }
        scale = diagonal.unaryExpr([](double d) { return d > 0 ? 1.0 / std::sqrt(d) : 0.0; });
    }

    int size() const { return static_cast<int>(scale.size()); }

    // c times the transpose of the difference map applied to y, added to
    // the flat coordinates `out` (with `squares`, the squared coefficients
    // instead; y then holds them unsquared).
    void scatter(const double* y, double c, int k, int l, VectorXd& out,
                 bool squares = false) const {
        const int sk = slot[k];
        const int sl = slot[l];
        const int* column_k = R_index.col(sk).data();
        const int* column_l = R_index.col(sl).data();
        const double* sqrt_p = geometry.sqrt_p.data();
        if (squares) {
            out[A_index[sk]] += y[0] * y[0];
            out[A_index[sl]] += y[0] * y[0];
            for (int i = 0; i < K; ++i) {
                if (i == k || i == l) continue;
                out[column_k[i]] += y[1 + i] * y[1 + i];
                out[column_l[i]] += y[1 + i] * y[1 + i];
            }
            const double s_k = y[1 + k] * y[1 + k];
            const double s_l = y[1 + l] * y[1 + l];
            out[column_k[k]] += s_k;
            out[column_l[l]] += s_l;
            out[column_k[l]] += s_k + s_l;
            return;
        }
        out[A_index[sk]] += c * y[0];
        out[A_index[sl]] -= c * y[0];
        for (int i = 0; i < K; ++i) {
            if (i == k || i == l) continue;
            const double s = c * sqrt_p[i] * y[1 + i];
            out[column_k[i]] += s;
            out[column_l[i]] -= s;
        }
        const double s_k = c * geometry.sqrt_p_minus[k] * y[1 + k];
        const double s_l = c * geometry.sqrt_p_minus[l] * y[1 + l];
        out[column_k[k]] += s_k;
        out[column_l[l]] += s_l;
        out[column_k[l]] -= s_k + s_l;
    }

    // c times the difference map applied to the flat coordinates x.
    void gather(const VectorXd& x, double c, int k, int l, double* y) const {
        const int sk = slot[k];
        const int sl = slot[l];
        const int* column_k = R_index.col(sk).data();
        const int* column_l = R_index.col(sl).data();
        const double* sqrt_p = geometry.sqrt_p.data();
        y[0] = c * (x[A_index[sk]] - x[A_index[sl]]);
        for (int i = 0; i < K; ++i) y[1 + i] = c * sqrt_p[i] * (x[column_k[i]] - x[column_l[i]]);
        y[1 + k] = c * geometry.sqrt_p_minus[k] * (x[column_k[k]] - x[column_k[l]]);
        y[1 + l] = c * geometry.sqrt_p_minus[l] * (x[column_l[l]] - x[column_k[l]]);
    }

    // The flat coordinates of `x`, weighted by the scale.
    VectorXd restrict_scaled(const Coordinates& x) const {
        VectorXd out(size());
        for (int s = 0; s < static_cast<int>(touched.size()); ++s) {
            const int c = touched[s];
            out[A_index[s]] = x.A[c];
            for (int i = 0; i < K; ++i) out[R_index(i, s)] = x.R(i, c);
        }
        return out.cwiseProduct(scale);
    }

    void apply(const MatrixXd& Z, VectorXd& out) const {
        out.setZero(size());
        for (std::size_t j = 0; j < links.size(); ++j) {
            scatter(Z.col(j).data(), links[j].c, links[j].k, links[j].l, out);
        }
        out.array() *= scale.array();
    }

    void adjoint(const VectorXd& x, MatrixXd& Z, VectorXd& work) const {
        work = x.cwiseProduct(scale);
        for (std::size_t j = 0; j < links.size(); ++j) {
            gather(work, links[j].c, links[j].k, links[j].l, Z.col(j).data());
        }
    }
};

// Every column j cut back to norm at most radius[j].
void project_to_balls(MatrixXd& Z, const VectorXd& radius) {
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        const double norm = Z.col(j).norm();
        if (norm > radius[j]) Z.col(j) /= norm / radius[j];
    }
}

// The least-squares multipliers of the inside links for the gradient
// `residual` with the multiplier of link j weighted by weight[j]: the
// solution z of M z = -residual (in the least-squares sense) with the least
// sum over the links of weight[j] |z_j|^2, by conjugate gradients on the
// normal equations (CGLS) in the variables y_j = sqrt(weight[j]) z_j, from 0.
// (Uneven weights slow the iteration down; the least-norm solution, with
// weights 1, is what the gap takes.)
MatrixXd weighted_least_squares(const MultiplierMap& map, const Coordinates& residual, int K,
                                const VectorXd& weight, const GapSettings& settings) {
    const int n = static_cast<int>(map.links.size());
    const VectorXd column_scale = weight.cwiseSqrt().cwiseInverse();
    MatrixXd Y = MatrixXd::Zero(K + 1, n);
    const VectorXd b = -map.restrict_scaled(residual);
    VectorXd r = b, q, work;
    MatrixXd s(K + 1, n), direction(K + 1, n), scaled(K + 1, n);
    map.adjoint(r, s, work);
    s = s * column_scale.asDiagonal();
    direction = s;
    double gamma = s.squaredNorm();
    const double gamma0 = gamma;
    for (int iteration = 0; iteration < settings.cg_iterations && gamma > 0; ++iteration) {
        scaled = direction * column_scale.asDiagonal();
        map.apply(scaled, q);
        const double qq = q.squaredNorm();
        if (!(qq > 0)) break;
        const double alpha = gamma / qq;
        Y += alpha * direction;
        r -= alpha * q;
        map.adjoint(r, s, work);
        s = s * column_scale.asDiagonal();
        const double gamma_new = s.squaredNorm();
        if (gamma_new <= settings.cg_tolerance * settings.cg_tolerance * gamma0) break;
        direction = s + (gamma_new / gamma) * direction;
        gamma = gamma_new;
    }
    return Y * column_scale.asDiagonal();
}

// The excess, relative to the part of the gradient the least-squares
// multipliers cancel, of the least residual |M z + residual|^2 left by
// multipliers within their balls (of the given radii) over that left by
// unconstrained ones,
// square-rooted (for one link whose least-squares multiplier has norm 1 + e,
// about e): accelerated projected gradient from the least-squares solution
// cut back, the step from the largest eigenvalue of M^T M by power
// iteration. Sets Z to the constrained multipliers found.
// With a violation target, the iterations stop once the excess is known to
// lie at or below the target, or to within this fraction of its distance
// above it (checked every violation_check_every iterations).
constexpr double violation_precision = 0.05;
constexpr int violation_check_every = 10;

double residual_excess(const MultiplierMap& map, const Coordinates& residual, int K,
                       const GapSettings& settings, const VectorXd& radius,
                       const MatrixXd& least_squares, MatrixXd& Z) {
    const int n = static_cast<int>(map.links.size());
    const VectorXd b = -map.restrict_scaled(residual);
    VectorXd q, work;
    map.apply(least_squares, q);
    const double fitted = q.squaredNorm();
    const double least_residual = (q - b).squaredNorm();

    MatrixXd v = MatrixXd::Ones(K + 1, n);
    double lipschitz = 0.0;
    for (int i = 0; i < 30; ++i) {
        const double norm = v.norm();
        if (!(norm > 0)) break;
        v /= norm;
        map.apply(v, q);
        map.adjoint(q, v, work);
        lipschitz = v.norm();
    }
    project_to_balls(Z, radius);
    if (!(lipschitz > 0) || !std::isfinite(lipschitz) || !(fitted > 0)) return 0.0;
    const double step = 1.0 / (1.05 * lipschitz);
    MatrixXd y = Z, previous = Z, gradient(K + 1, n);
    double t = 1.0;
    const bool targeted = settings.violation_target >= 0;
    for (int iteration = 0; iteration < settings.projection_iterations; ++iteration) {
        if (targeted && iteration % violation_check_every == 0 && iteration > 0) {
            // The excess at Z bounds the least excess from above; less the
            // Frank-Wolfe gap at Z (the largest decrease a move within the
            // balls promises to first order, an upper bound of the distance
            // to the least residual by convexity) it bounds it from below.
            map.apply(Z, q);
            q -= b;
            map.adjoint(q, gradient, work);
            const double at_Z = q.squaredNorm();
            const double frank_wolfe =
                2.0 * ((gradient.array() * Z.array()).sum() + gradient.colwise().norm().sum());
            const double upper = std::sqrt(std::max(0.0, at_Z - least_residual) / fitted);
            const double lower =
                std::sqrt(std::max(0.0, at_Z - frank_wolfe - least_residual) / fitted);
            const double target = settings.violation_target;
            if (upper <= target || upper - lower <= violation_precision * (upper - target)) break;
        }
        map.apply(y, q);
        q -= b;
        map.adjoint(q, gradient, work);
        Z = y - step * gradient;
        project_to_balls(Z, radius);
        // Momentum that points uphill (the step from y undoes the last
        // move) is dropped: the restart keeps the iteration from the long
        // oscillations that slow it down where the problem is ill
        // conditioned.
        if (((y - Z).array() * (Z - previous).array()).sum() > 0) t = 1.0;
        const double t_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
        y = Z + ((t - 1.0) / t_next) * (Z - previous);
        previous = Z;
        t = t_next;
    }
    map.apply(Z, q);
    q -= b;
    return std::sqrt(std::max(0.0, q.squaredNorm() - least_residual) / fitted);
}

// Multipliers of the inside links that cancel the gradient `residual` as well
// as they can, column j with norm at most radius[j] (1 for multipliers, the
// weight for forces): the least-norm least-squares solution, and, when a
// column is longer than its radius, the constrained least squares of
// residual_excess from it. Returns columns within their balls; sets
// `least_squares` to the least-norm solution, `largest` to its longest
// column relative to its radius, and `violation` to largest - 1 when that is
// at most 0, else to the residual excess (NaN without projection iterations).
MatrixXd inside_multipliers(const MultiplierMap& map, const Coordinates& residual, int K,
                            const GapSettings& settings, const VectorXd& radius, double& largest,
                            double& violation, MatrixXd& least_squares) {
    const int n = static_cast<int>(map.links.size());
    GapCache* cache = settings.cache;
    if (cache && cache->least_squares.rows() == K + 1 && cache->least_squares.cols() == n) {
        least_squares = cache->least_squares;
    } else {
        least_squares = weighted_least_squares(map, residual, K, VectorXd::Ones(n), settings);
        if (cache) {
            cache->least_squares = least_squares;
            cache->constrained.resize(0, 0);
        }
    }
    largest = n > 0 ? least_squares.colwise().norm().cwiseQuotient(radius.transpose()).maxCoeff()
                    : 0.0;
    const bool resumed = cache && cache->constrained.rows() == K + 1 && cache->constrained.cols() == n;
    MatrixXd Z = resumed ? cache->constrained : least_squares;
    violation = largest - 1.0;
    if (largest > 1.0) {
        if (settings.projection_iterations > 0) {
            violation = residual_excess(map, residual, K, settings, radius, least_squares, Z);
            if (cache) cache->constrained = Z;
        } else {
            violation = std::numeric_limits<double>::quiet_NaN();
        }
    }
    project_to_balls(Z, radius);
    return Z;
}

// How many entries of Theta the coordinate R[k, l] moves: both (k, l) and
// (l, k), or the within entries of cluster k (weighted by L[k, k] already).
inline double lasso_entries(int k, int l) { return k == l ? 1.0 : 2.0; }

}  // namespace

Certificate duality_gap(const Level& level, const MatrixXd& R, const VectorXd& A,
                        const VectorXi& group, double lambda, double lasso, double lasso_eps,
                        const GapSettings& settings) {
    const int K = level.clusters();
    const VectorXi& p = level.p;
    const double P = static_cast<double>(p.sum());
    Certificate result{std::numeric_limits<double>::quiet_NaN(), -infinity, infinity, 0.0, -1.0, 0, {}, {}, {}, {}};

    MatrixXd R_Sigma;
    VectorXd A_Sigma;
    const double log_det = clustered_log_det(R, A, p, &R_Sigma, &A_Sigma);
    if (std::isnan(log_det)) return result;

    const bool clusterpath = lambda > 0;
    const bool with_lasso = lasso > 0;
    const LinkGeometry geometry(p);

    // The loss, and its gradient in the coordinates: first the likelihood's.
    double trace = 0.0;
    Coordinates gradient(K);
    for (int l = 0; l < K; ++l) {
        const double pl = static_cast<double>(p[l]);
        trace += level.S_trace[l] * (A[l] - R(l, l));
        gradient.A[l] = level.S_trace[l] - pl * A_Sigma[l];
        for (int k = 0; k < K; ++k) {
            trace += level.S_blocks(k, l) * R(k, l);
            if (k != l) {
                gradient.R(k, l) =
                    2.0 * (level.S_blocks(k, l) - static_cast<double>(p[k]) * pl * R_Sigma(k, l));
            }
        }
        gradient.R(l, l) = level.S_blocks(l, l) - level.S_trace[l] - pl * (pl - 1.0) * R_Sigma(l, l);
    }
    double penalty = 0.0;
    // The penalties' slopes: U holds the coordinates of the affine minorant.
    Coordinates U(K);
    std::vector<InsideLink> inside;
    if (clusterpath) {
        VectorXd v(K + 1);
        for (int j = 0; j < level.W.outerSize(); ++j) {
            for (SparseMatrixXd::InnerIterator it(level.W, j); it; ++it) {
                const int i = static_cast<int>(it.row());
                if (i >= j) continue;
                geometry.difference(R, A, i, j, v.data());
                const double d = v.norm();
                const double c = lambda * it.value();
                penalty += c * d;
                if (group[i] == group[j] || !(d > settings.kink_distance)) {
                    inside.push_back({i, j, c});
                } else {
                    geometry.scatter(v.data(), c / d, i, j, U);
                }
            }
        }
    }
    // The lasso's affine minorants leave the constant
    // lasso * sum L eps (1 - v^2) / 2, in two parts; their slopes are kept
    // apart from the clusterpath's (lasso_U).
    double lasso_constant = 0.0;
    double lasso_squares = 0.0;
    MatrixXd lasso_U;
    if (with_lasso) {
        lasso_U = MatrixXd::Zero(K, K);
        double lasso_sum = 0.0;
        for (int l = 0; l < K; ++l) {
            for (int k = 0; k < K; ++k) {
                const double weight = level.L(k, l);
                if (weight == 0.0) continue;
                const double x = R(k, l);
                const double slope = d_lasso_penalty(x, lasso_eps);
                lasso_sum += weight * lasso_penalty(x, lasso_eps);
                lasso_constant += weight * 0.5 * lasso_eps;
                lasso_squares += weight * 0.5 * lasso_eps * slope * slope;
                // The coordinate R[k, l] moves both entries (k, l) and (l, k).
                lasso_U(k, l) += lasso * weight * slope * lasso_entries(k, l);
            }
        }
        penalty += lasso * lasso_sum;
        lasso_constant *= lasso;
        lasso_squares *= lasso;
    }
    result.loss = trace - log_det + penalty;

    result.inside_links = static_cast<int>(inside.size());
    if (!inside.empty()) {
        Coordinates residual(K);
        residual.R = gradient.R + U.R;
        if (with_lasso) residual.R += lasso_U;
        residual.A = gradient.A + U.A;
        // The variables of the least squares: the multipliers (each link's
        // map scaled by its weight, balls of radius 1) or the forces (maps
        // unscaled, balls of radius the weight).
        std::vector<InsideLink> unknowns = inside;
        VectorXd radius = VectorXd::Ones(static_cast<Eigen::Index>(inside.size()));
        if (settings.forces) {
            for (std::size_t j = 0; j < inside.size(); ++j) {
                radius[static_cast<Eigen::Index>(j)] = inside[j].c;
                unknowns[j].c = 1.0;
            }
        }
        const MultiplierMap map(geometry, unknowns, K);
        double largest = 0.0, violation = 0.0;
        MatrixXd least_squares;
        const MatrixXd Z = inside_multipliers(map, residual, K, settings, radius, largest,
                                              violation, least_squares);
        for (std::size_t j = 0; j < inside.size(); ++j) {
            result.inside.emplace_back(inside[j].k, inside[j].l);
            result.inside_multipliers.push_back(least_squares.col(j).norm() /
                                                radius[static_cast<Eigen::Index>(j)]);
        }
        result.largest_multiplier = largest;
        result.violation = violation;
        Coordinates multiplied(K);
        for (std::size_t j = 0; j < inside.size(); ++j) {
            geometry.scatter_columns(Z.col(j).data(), unknowns[j].c, inside[j].k, inside[j].l,
                                     multiplied);
        }
        symmetrize_columns(multiplied.R);
        U.R += multiplied.R;
        U.A += multiplied.A;
    }

    // The lasso's slopes of the estimate (a subgradient there), or slopes
    // that cancel what the rest of the gradient leaves on each coordinate,
    // clipped to [-1, 1]: both give a lower bound, and the larger is taken.
    // Inside the smoothing interval the estimate's slope is x / eps, so that
    // with a small lasso_eps the rounding in x (and the last steps' limited
    // precision) leaves a residual 1 / eps times larger, and a bound from it
    // far below the minimum; the cancelling slopes have no such factor.
    MatrixXd cancelling_U;
    double cancelling_squares = 0.0;
    if (with_lasso) {
        cancelling_U = MatrixXd::Zero(K, K);
        for (int l = 0; l < K; ++l) {
            for (int k = 0; k < K; ++k) {
                const double weight = level.L(k, l);
                if (weight == 0.0) continue;
                const double scale = lasso * weight * lasso_entries(k, l);
                const double rest = gradient.R(k, l) + U.R(k, l);
                const double slope = std::min(1.0, std::max(-1.0, -rest / scale));
                cancelling_squares += weight * 0.5 * lasso_eps * slope * slope;
                cancelling_U(k, l) = scale * slope;
            }
        }
        cancelling_squares *= lasso;
    }

    if (settings.keep_residual) {
        result.residual_R = gradient.R + U.R;
        if (with_lasso) result.residual_R += lasso_U;
        result.residual_A = gradient.A + U.A;
    }

    // N = the level's block mean of S plus U, in clustered form: a coordinate
    // coefficient spreads over the entries of its block. Far from the minimum
    // N need not be positive definite; the multipliers and slopes shrunk by a
    // factor t in [0, 1] remain admissible (N = mean of S at t = 0), and the
    // best of a few such bounds is taken.
    MatrixXd R_N(K, K);
    VectorXd A_N(K);
    MatrixXd U_R;
    auto bound_at = [&](double t, const MatrixXd* lasso_slopes, double squares) {
        U_R = U.R;
        if (lasso_slopes) U_R += *lasso_slopes;
        for (int l = 0; l < K; ++l) {
            const double pl = static_cast<double>(p[l]);
            A_N[l] = (level.S_trace[l] + t * U.A[l]) / pl;
            for (int k = 0; k < K; ++k) {
                const double pk = static_cast<double>(p[k]);
                if (k != l) {
                    R_N(k, l) = (level.S_blocks(k, l) + 0.5 * t * U_R(k, l)) / (pk * pl);
                } else if (p[l] > 1) {
                    R_N(l, l) = (level.S_blocks(l, l) - level.S_trace[l] + t * U_R(l, l)) /
                                (pl * (pl - 1.0));
                } else {
                    R_N(l, l) = 0.0;
                }
            }
        }
        const double log_det_N = clustered_log_det(R_N, A_N, p);
        if (std::isnan(log_det_N)) return -infinity;
        return P + log_det_N + lasso_constant - t * t * squares;
    };
    const MatrixXd* own_slopes = with_lasso ? &lasso_U : nullptr;
    double bound = bound_at(1.0, own_slopes, lasso_squares);
    if (with_lasso) bound = std::max(bound, bound_at(1.0, &cancelling_U, cancelling_squares));
    if (!(bound > -infinity)) {
        for (double t = 0.5; t > 1e-3; t *= 0.5) {
            bound = std::max(bound, bound_at(t, own_slopes, lasso_squares));
        }
    }
    if (!(bound > -infinity)) return result;
    result.bound = bound;
    result.gap = result.loss - result.bound;
    return result;
}

}  // namespace pelivar
