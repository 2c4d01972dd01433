#include "path/value_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "fusion/fusion.h"
#include "fusion/inverse.h"
#include "path/duality_gap.h"
#include "path/group_moves.h"

namespace pelivar {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Anderson mixing: a mixed start whose sweep ends above the last output is
// dropped; columns of the least-squares problem that add nothing get no
// weight.
constexpr double anderson_rank_threshold = 1e-10;

// Two plain sweeps in a row whose moves point this much the same way start a
// search along that move: steps of 1, 2, 4, ... times it.
constexpr double repeated_move_cosine = 0.99;
constexpr double longest_search_step = 1048576.0;

// Clusters closer than this sit at the kink of their distance: its
// derivatives are floored below 1e-12, and the sweeps cannot part them.
constexpr double kink_distance = 1e-11;

// Group moves (group_moves.h): taken before every sweep from this many
// clusters on, where a sweep costs more than a group move, and below it once
// the sweeps stall short of convergence. Up to newton_clusters clusters every
// cluster is a group of its own (the Newton step on the whole estimate);
// beyond, clusters are taken in move_groups groups. On the benchmark's block
// data 24 groups took 18% and 30% less time than 16 at P = 100 and 200, but
// at P = 300 the path had not ended after 41 minutes where 16 took 31.
constexpr int group_moves_from = 60;
constexpr int newton_clusters = 32;
constexpr int move_groups = 16;
// Sweeps below group_moves_from clusters after which group moves start
// anyway: a fit that needs more is one the sweeps crawl through.
constexpr int sweeps_before_group_moves = 8;
// The golden-section search along a group step that the full step does not
// improve ends when its bracket is this short.
constexpr double group_step_tolerance = 1e-6;
// A move that group moves leave out, the shrinking of all close pairs
// together towards their merge (a line search from the estimate to the one
// with every linked pair within 1%, 5% or 20% of the median distance
// merged, before each sweep with the group moves) did little on the
// benchmark's block data at P = 100: at 1% it lowered the loss by more than
// 1e-9 of it in 45 of 1,733 tries and saved 3% of the sweeps; at 5% and 20%
// it cost more sweeps, and at 20% it lost counts.

// Where sweeps stop with a gap above tolerance, the test of the sweeps is
// tightened tenfold, down to this.
constexpr double tightest_conv_tol = 1e-15;

SweepSettings sweep_settings(const PathContext& context) {
    static const MatrixXi no_mask;
    const Problem& problem = context.problem;
    // A negative threshold: the sweeps never fuse; the fit decides fusions.
    return SweepSettings{problem.S, problem.lasso, problem.lasso_eps, -1.0,
                         context.settings.gss_tol, false, no_mask, 0};
}

double loss_of(const PathContext& context, const WarmState& state, double lambda) {
    return full_loss(state, sweep_settings(context), lambda);
}

// One sweep over the clusters; returns the loss after it.
double one_sweep(const PathContext& context, WarmState& state, double lambda,
                 NewtonWorkspace& work) {
    const SweepSettings settings = sweep_settings(context);
    MatrixXd R_star0_inv = compute_R_star0_inv(state.vars, 0);
    bool updated = false;
    sweep(state, settings, lambda, R_star0_inv, updated, work);
    if (context.after_sweep) context.after_sweep();
    return full_loss(state, settings, lambda);
}

VectorXi identity_groups(int K) {
    VectorXi group(K);
    for (int k = 0; k < K; ++k) group[k] = k;
    return group;
}

// The duality gap among estimates with the clusters of `state` (`level` is
// the level of those clusters). Links whose clusters sit at the kink of
// their distance get multipliers, as merged links do: the gradient of the
// distance means nothing there.
//
// Multipliers for the nearest links as well (1.5 and 10 times the nearest
// distance, as the certificate of a solution tries) give a gap within the
// tolerance at about one stall in seven. As the test of the fits they saved 7% of
// the sweeps on the benchmark's block data at P = 100 but lost the count 51
// (51 clusters over 0.2% of lambda): the stalls of this bound are what tries
// the merges that find fusions of many clusters at once.
double clustering_gap(const PathContext& context, const WarmState& state, const Level& level,
                      double lambda) {
    GapSettings settings;
    settings.kink_distance = kink_distance;
    const Certificate c =
        duality_gap(level, state.vars.R, state.vars.A, identity_groups(level.clusters()), lambda,
                    context.problem.lasso, context.problem.lasso_eps, settings);
    return c.gap;
}

bool gap_within_tolerance(double gap, double loss, double gap_tol) {
    return gap <= gap_tol * std::abs(loss);
}

// Anderson mixing of the sweeps with inputs X and outputs G (one column each,
// oldest first): the outputs combined with the weights whose residuals
// g(x) - x nearly cancel, in the form of differences of consecutive sweeps.
VectorXd anderson_mix(const MatrixXd& X, const MatrixXd& G) {
    const Eigen::Index n = X.cols();
    const MatrixXd F = G - X;
    const MatrixXd dF = F.rightCols(n - 1) - F.leftCols(n - 1);
    const MatrixXd dG = G.rightCols(n - 1) - G.leftCols(n - 1);
    Eigen::ColPivHouseholderQR<MatrixXd> qr(dF);
    qr.setThreshold(anderson_rank_threshold);
    const VectorXd gamma = qr.solve(F.col(n - 1));
    if (!gamma.allFinite()) return G.col(n - 1);
    return G.col(n - 1) - dG * gamma;
}

// The state moved by t * move for t = 1, 2, 4, ... while the loss keeps
// falling (it is convex along a line); true with the best when that is below
// `loss`.
bool search_along(const PathContext& context, WarmState& state, double& loss, const VectorXd& move,
                  double lambda) {
    const VectorXd start = to_vector(state.vars);
    bool found = false;
    for (double t = 1.0; t <= longest_search_step; t *= 2.0) {
        WarmState candidate = from_vector(start + t * move, state);
        const double candidate_loss = loss_of(context, candidate, lambda);
        if (!(candidate_loss < loss)) break;
        state = std::move(candidate);
        loss = candidate_loss;
        found = true;
    }
    return found;
}

// With the lasso on and no clusterpath penalty, values between clusters that
// belong at 0 and values held at 0 that do not. The sweeps move either kind
// only slowly: a value that should vanish because the lasso's slope is
// constant outside its smoothing interval, so that the Newton model
// overshoots 0 and the line search, shared by the whole row, stops at the
// first kink it meets; a value that should leave 0 because the smoothing
// interval's curvature (1 / lasso_eps) holds its step to the interval's
// width. The same shared line search can hold back a cluster's diagonal value
// while values of its row sit at kinks.
//
// For the value between clusters k and l, with G the sum over their block of
// S - Sigma (Sigma the inverse of the estimate) and L the block's lasso
// weight: 0 is optimal when |G| <= lasso * L. Values outside the smoothing
// interval that meet this with a margin of 1% are set to 0; values inside it
// with |G| above the bound by 1% get the minimiser over that value alone,
// -sign(G) (|G| - lasso * L) / h, h the likelihood's curvature there, when
// that lies outside the interval. A[k] gets the minimiser over it alone,
// A[k] - g / h (g the sum of the diagonal of S - Sigma over cluster k, h the
// sum of Sigma^2 over its block) where that lowers the loss by more than
// 1e-3 of what the sweep test allows. Values are released from 0 and
// diagonal values moved only with `release` (once the sweeps have
// converged). All changes together, else each kind alone, are kept when the
// loss falls below `loss`.
bool lasso_support(const PathContext& context, WarmState& state, double& loss, bool release) {
    const Problem& problem = context.problem;
    const Variables& vars = state.vars;
    const int K = state.cluster_count();
    if (K < 2) return false;
    const int P = problem.variables();
    const MatrixXd Theta = [&] {
        MatrixXd T(P, P);
        for (int j = 0; j < P; ++j)
            for (int i = 0; i < P; ++i) T(i, j) = i == j ? vars.A[vars.u[i]] : vars.R(vars.u[i], vars.u[j]);
        return T;
    }();
    const Eigen::LLT<MatrixXd> factor(Theta);
    if (factor.info() != Eigen::Success) return false;
    const MatrixXd Sigma_full = factor.solve(MatrixXd::Identity(P, P));
    MatrixXd slope = problem.S - Sigma_full;
    VectorXd diagonal_slope = VectorXd::Zero(K);
    for (int i = 0; i < P; ++i) diagonal_slope[vars.u[i]] += slope(i, i);
    MatrixXd curvature = Sigma_full.cwiseProduct(Sigma_full);
    MatrixXd Sigma = Sigma_full;
    if (K < P) {
        slope = block_sums(slope, vars.u, K);
        Sigma = block_sums(Sigma_full, vars.u, K);
        curvature = block_sums(curvature, vars.u, K);
    }
    const double eps = problem.lasso_eps;
    const MatrixXd bound = problem.lasso * state.lasso_weights;
    MatrixXi zero = MatrixXi::Zero(K, K), free = MatrixXi::Zero(K, K);
    MatrixXd step = MatrixXd::Zero(K, K);
    VectorXi diagonal = VectorXi::Zero(K);
    bool any_zero = false, any_free = false, any_diagonal = false;
    for (int l = 0; l < K; ++l) {
        for (int k = 0; k < K; ++k) {
            if (k == l) continue;
            const double x = vars.R(k, l);
            const double g = slope(k, l);
            if (std::abs(x) > eps && std::abs(g) < 0.99 * bound(k, l)) {
                zero(k, l) = 1;
                any_zero = true;
            }
            const double s = -((g > 0) - (g < 0)) * (std::abs(g) - bound(k, l)) /
                             (Sigma(k, k) * Sigma(l, l) + Sigma(k, l) * Sigma(k, l));
            if (release && std::abs(x) <= eps && std::abs(g) > 1.01 * bound(k, l) &&
                std::abs(s) > eps) {
                free(k, l) = 1;
                step(k, l) = s;
                any_free = true;
            }
        }
        if (release && diagonal_slope[l] * diagonal_slope[l] / (2.0 * curvature(l, l)) >
                           1e-3 * context.settings.conv_tol * std::abs(loss)) {
            diagonal[l] = 1;
            any_diagonal = true;
        }
    }
    struct Change {
        bool zero, free, diagonal;
    };
    std::vector<Change> tries;
    if (any_zero + any_free + any_diagonal > 1) tries.push_back({true, true, true});
    if (any_zero) tries.push_back({true, false, false});
    if (any_free) tries.push_back({false, true, false});
    if (any_diagonal) tries.push_back({false, false, true});
    for (const Change& change : tries) {
        MatrixXd R = vars.R;
        VectorXd A = vars.A;
        for (int l = 0; l < K; ++l) {
            for (int k = 0; k < K; ++k) {
                if (change.zero && zero(k, l)) R(k, l) = 0.0;
                if (change.free && free(k, l)) R(k, l) = step(k, l);
            }
            if (change.diagonal && diagonal[l]) A[l] -= diagonal_slope[l] / curvature(l, l);
        }
        WarmState candidate{state.W, state.lasso_weights, Variables(R, A, state.W, vars.p, vars.u)};
        const double candidate_loss = loss_of(context, candidate, 0.0);
        if (candidate_loss < loss) {
            state = std::move(candidate);
            loss = candidate_loss;
            return true;
        }
    }
    return false;
}

// `state` moved along the group step delta to where the loss is least: the
// full step when it lowers the loss (and twice it, when that is lower
// still), else the least of the loss over (0, 1) by golden section (the loss
// is convex along a line). Next to a kink (clusters about to fuse) the
// Newton model holds only over part of the step: the loss along the step
// grows as the distance of the kink's clusters, and the model's step passes
// the least point. `loss` holds the loss at t = 0 on entry and at the point
// returned on exit.
WarmState along_group_step(const PathContext& context, const WarmState& state,
                           const VectorXi& groups, const VectorXd& delta, double lambda,
                           double& loss) {
    auto at = [&](double t) {
        const double value = loss_of(context, moved_by_groups(state, groups, delta, t), lambda);
        return std::isnan(value) ? infinity : value;
    };
    const double f0 = loss;
    const double f1 = at(1.0);
    if (f1 < f0) {
        const double f2 = at(2.0);
        const double t = f2 < f1 ? 2.0 : 1.0;
        loss = std::min(f1, f2);
        return moved_by_groups(state, groups, delta, t);
    }
    const double rho = 0.6180339887498949;
    double a = 0.0, b = 1.0;
    double x1 = b - rho * (b - a), x2 = a + rho * (b - a);
    double g1 = at(x1), g2 = at(x2);
    while (b - a > group_step_tolerance) {
        if (g1 < g2) {
            b = x2;
            x2 = x1;
            g2 = g1;
            x1 = b - rho * (b - a);
            g1 = at(x1);
        } else {
            a = x1;
            x1 = x2;
            g1 = g2;
            x2 = a + rho * (b - a);
            g2 = at(x2);
        }
    }
    const double t = g1 < g2 ? x1 : x2;
    const double best = std::min(g1, g2);
    if (!(best < f0)) return state;
    loss = best;
    return moved_by_groups(state, groups, delta, t);
}

// The outcome of sweeps within one clustering.
struct Convergence {
    double loss = std::numeric_limits<double>::quiet_NaN();
    double gap = infinity;
    bool converged = false;
    bool breakdown = false;
};

// Sweeps within the clusters of `state` at `lambda` (Anderson mixing of the
// last sweeps; searches along repeated moves; the lasso's support moves at
// lambda = 0) until a sweep lowers the loss by at most conv_tol (relative).
// Then the duality gap among estimates with these clusters (`level`) decides:
// converged (gap at most gap_tol times the loss), or stalled (returns, for
// the caller to try fusions or a tighter test). Spends at most `budget`
// sweeps; the loss after every kept move goes to `losses`.
Convergence converge(const PathContext& context, WarmState& state, double lambda, double conv_tol,
                     double gap_tol, const Level& level, int& budget, int& sweeps,
                     std::vector<double>& losses) {
    const PathSettings& settings = context.settings;
    const Problem& problem = context.problem;
    Convergence result;
    double current_loss = loss_of(context, state, lambda);
    result.loss = current_loss;
    if (std::isnan(current_loss)) {
        result.breakdown = true;
        return result;
    }
    const int memory = std::max(1, settings.anderson_memory);
    MatrixXd inputs, outputs;  // one column per sweep, oldest first
    VectorXd last_move;
    NewtonWorkspace work;
    const bool groups_apply = lambda > 0 && !(problem.lasso > 0);
    bool use_groups = groups_apply && state.cluster_count() >= group_moves_from;
    VectorXi groups, groups_u;
    bool first = true;
    int plain_sweeps = 0;
    while (budget > 0) {
        const bool mixed = inputs.cols() >= 2;
        WarmState input = mixed ? from_vector(anderson_mix(inputs, outputs), state) : state;
        double input_loss = mixed ? loss_of(context, input, lambda) : current_loss;
        if (mixed && !std::isfinite(input_loss)) {
            // The mixed start left the positive definite matrices.
            inputs.resize(0, 0);
            outputs.resize(0, 0);
            continue;
        }
        if (use_groups && !first) {
            const int K = input.cluster_count();
            if (groups_u.size() == 0 || groups_u != input.vars.u) {
                groups = cluster_groups(input, K <= newton_clusters ? newton_clusters : move_groups);
                groups_u = input.vars.u;
            }
            VectorXd delta;
            if (groups.size() > 0 && group_step(problem, input, lambda, groups, delta)) {
                double moved_loss = input_loss;
                WarmState moved =
                    along_group_step(context, input, groups, delta, lambda, moved_loss);
                if (moved_loss < std::min(current_loss, input_loss)) {
                    input = std::move(moved);
                    input_loss = moved_loss;
                }
            }
        }
        first = false;
        if (!use_groups && groups_apply && ++plain_sweeps >= sweeps_before_group_moves) {
            use_groups = true;
        }
        WarmState output = input;
        const double output_loss = one_sweep(context, output, lambda, work);
        --budget;
        ++sweeps;
        if (mixed && !(output_loss <= current_loss)) {
            inputs.resize(0, 0);
            outputs.resize(0, 0);
            continue;
        }
        if (std::isnan(output_loss)) {
            // A plain sweep that leaves the positive definite matrices (an
            // estimate conditioned near the limits of double precision) is
            // undone, and the fit stops.
            result.breakdown = true;
            break;
        }
        const bool small = (input_loss - output_loss) / std::abs(input_loss) <= conv_tol;
        const VectorXd x_in = to_vector(input.vars);
        const VectorXd x_out = to_vector(output.vars);
        if (inputs.cols() > memory) {
            inputs = inputs.rightCols(memory).eval();
            outputs = outputs.rightCols(memory).eval();
        }
        inputs.conservativeResize(x_in.size(), inputs.cols() + 1);
        outputs.conservativeResize(x_out.size(), outputs.cols() + 1);
        inputs.col(inputs.cols() - 1) = x_in;
        outputs.col(outputs.cols() - 1) = x_out;
        VectorXd move;
        if (!mixed) move = x_out - x_in;
        state = std::move(output);
        current_loss = output_loss;
        losses.push_back(current_loss);

        bool moved = false;
        if (!small && move.size() > 0 && last_move.size() == move.size() &&
            move.dot(last_move) > repeated_move_cosine * move.norm() * last_move.norm()) {
            moved = search_along(context, state, current_loss, move, lambda);
        }
        if (!moved && lambda == 0 && problem.lasso > 0) {
            moved = lasso_support(context, state, current_loss, small);
        }
        if (moved) {
            losses.push_back(current_loss);
            inputs.resize(0, 0);
            outputs.resize(0, 0);
            move.resize(0);
        }
        last_move = move;
        if (small && !moved) {
            result.gap = clustering_gap(context, state, level, lambda);
            if (gap_within_tolerance(result.gap, current_loss, gap_tol)) {
                result.converged = true;
                break;
            }
            // Sweeps that stall short of the minimum: group moves from now on.
            if (!groups_apply || use_groups) break;
            use_groups = true;
        }
    }
    result.loss = current_loss;
    return result;
}

// Sweeps within the clusters of `state` until its gap is at most gap_tol
// times its loss, the sweep test tightened tenfold whenever they stall short
// of it.
Convergence converge_to(const PathContext& context, WarmState& state, double lambda,
                        double gap_tol, const Level& level, int& budget, int& sweeps,
                        std::vector<double>& losses) {
    double conv_tol = std::min(context.settings.conv_tol, gap_tol);
    for (;;) {
        const Convergence c =
            converge(context, state, lambda, conv_tol, gap_tol, level, budget, sweeps, losses);
        if (c.converged || c.breakdown || budget <= 0 || conv_tol <= tightest_conv_tol) return c;
        conv_tol = std::max(conv_tol / 10.0, tightest_conv_tol);
    }
}

// A merge to try: pairs of linked clusters, each named by a variable of
// either cluster (indices change as clusters merge).
using Merge = std::vector<std::pair<int, int>>;

// `state` with the clusters of every pair of `merge` merged, one pair after
// the other (size-weighted means, as a fusion merges them; a merged estimate
// that is not positive definite gets its diagonal value raised).
//
// The repair needs the inverse of the other clusters' block, O(K^3): a merge
// of many pairs repairs each merged cluster once, after all the pairs are in,
// and only when that leaves the estimate indefinite (a repair judged against
// clusters not yet repaired) is it redone after every pair.
WarmState merged(const PathContext& context, const WarmState& state, const Merge& merge) {
    const MatrixXd& S = context.problem.S;
    // Merges the clusters of a pair; returns the merged cluster (-1 when the
    // pair already shares one).
    auto fuse_pair = [](WarmState& result, const std::pair<int, int>& pair) {
        const int k = result.vars.u[pair.first];
        const int l = result.vars.u[pair.second];
        if (k == l) return -1;
        fuse_clusters(result.vars, result.W, result.lasso_weights, k, l);
        return l < k ? k - 1 : k;
    };
    if (merge.size() > 1) {
        WarmState result = state;
        std::vector<int> fused_variables;
        for (const auto& pair : merge) {
            if (fuse_pair(result, pair) >= 0) fused_variables.push_back(pair.first);
        }
        std::set<int> touched;
        for (const int variable : fused_variables) touched.insert(result.vars.u[variable]);
        for (const int m : touched) {
            restore_positive_definite(result.vars, compute_R_star0_inv(result.vars, m), S, m);
        }
        if (std::isfinite(clustered_log_det(result.vars.R, result.vars.A, result.vars.p))) {
            return result;
        }
    }
    WarmState result = state;
    for (const auto& pair : merge) {
        const int m = fuse_pair(result, pair);
        if (m >= 0) restore_positive_definite(result.vars, compute_R_star0_inv(result.vars, m), S, m);
    }
    return result;
}

// The test of a merge whose least-squares multipliers are longer than 1:
// iterations of the constrained least squares (duality_gap.h).
constexpr int merge_projection_iterations = 500;

// The duality gap of `after` among estimates with the clusters of `before`,
// which `after` merges further: at most the tolerance exactly when `after`
// is, to within it, also the minimiser among those estimates, so that the
// merges stand.
Certificate gap_before_merges(const PathContext& context, const Level& before,
                              const WarmState& after, double lambda) {
    const VectorXi group = nested_groups(before.u, before.clusters(), after.vars.u);
    MatrixXd R;
    VectorXd A;
    expand_to_level(after.vars.R, after.vars.A, group, R, A);
    GapSettings settings;
    settings.projection_iterations = merge_projection_iterations;
    settings.violation_target = context.settings.multiplier_tol;
    return duality_gap(before, R, A, group, lambda, context.problem.lasso,
                       context.problem.lasso_eps, settings);
}

// The smallest variable of every cluster: names a cluster whatever its index.
VectorXi representatives(const VectorXi& u, int K) {
    VectorXi first = VectorXi::Constant(K, -1);
    for (int i = static_cast<int>(u.size()) - 1; i >= 0; --i) first[u[i]] = i;
    return first;
}

// Wider thresholds for the merges a stalled fit proposes: the fusion
// threshold times this factor, up to this many times over; a fit makes at
// most this many such trials. One threshold, ten times the fusion
// threshold, pays best: four (up to 10,000 times) were refused 24 times in
// 25 on 100 variables in ten unequal blocks, and their sweeps, a quarter of
// the path's, could use up a fit's budget before the fusion it was about to
// find (the fit is then taken for one before the fusion, which comes out
// late). With one, the path there takes 30% less time (40% on 150
// variables) and finds as many counts or more; where one fusion takes in
// every variable at once it takes 10% more sweeps.
constexpr double wider_threshold_factor = 10.0;
constexpr int wider_thresholds = 1;
// Sweeps such a trial may spend.
constexpr int wider_trial_sweeps = 20;

// The merges to try, in order: the linked pairs within the fusion threshold
// all at once; for a fit that stalls, the pairs within each wider threshold
// all at once; then (at depth 0) each pair within the threshold alone,
// nearest first, and each of the nearest `stall_count` other links alone.
// Merges already refused are left out. A trial (depth > 0) tries only the
// merges of all pairs within a threshold.
std::vector<Merge> fusion_candidates(const PathContext& context, const WarmState& state,
                                     bool stalled, int stall_count, int depth,
                                     const std::set<Merge>& refused) {
    const VectorXi first = representatives(state.vars.u, state.cluster_count());
    std::vector<std::pair<double, std::pair<int, int>>> links;
    const SparseMatrixXd& D = state.vars.D;
    for (int l = 0; l < D.outerSize(); ++l) {
        for (SparseMatrixXd::InnerIterator it(D, l); it; ++it) {
            const int k = static_cast<int>(it.row());
            if (k >= l) continue;
            if (!(it.value() >= 0)) continue;  // NaN
            links.push_back({it.value(), {first[k], first[l]}});
        }
    }
    std::sort(links.begin(), links.end());
    Merge close;
    std::vector<Merge> ordered;
    for (const auto& link : links) {
        if (link.first > context.settings.fusion_threshold) break;
        close.push_back(link.second);
    }
    if (!close.empty() && !refused.count(close)) ordered.push_back(close);
    // A fit that stalls is often one that many clusters close in on
    // together (a fusion of many at once, whose distances shrink ever more
    // slowly towards 0): the pairs within wider thresholds, all at once,
    // propose that fusion long before the sweeps bring them within the
    // threshold. Such trials are cheap (they fit few clusters), and the test
    // of the merge, not the proposal, decides.
    if (stalled) {
        double wider = context.settings.fusion_threshold;
        std::size_t within = close.size();
        Merge loose = close;
        for (int level = 0; level < wider_thresholds; ++level) {
            wider *= wider_threshold_factor;
            while (within < links.size() && links[within].first <= wider) {
                loose.push_back(links[within].second);
                ++within;
            }
            if (loose.size() > close.size() && loose.size() > 1 &&
                (ordered.empty() || ordered.back() != loose) && !refused.count(loose)) {
                ordered.push_back(loose);
            }
        }
    }
    if (depth > 0) return ordered;
    if (close.size() > 1) {
        for (const auto& pair : close)
            if (!refused.count({pair})) ordered.push_back({pair});
    }
    if (stall_count > 0) {
        int extra = 0;
        for (std::size_t i = close.size(); i < links.size() && extra < stall_count; ++i) {
            const Merge single{links[i].second};
            if (refused.count(single)) continue;
            ordered.push_back(single);
            ++extra;
        }
    }
    return ordered;
}

// Whether the clusters of a pair (named by variables) lie within the fusion
// threshold.
bool merge_is_close(const PathContext& context, const WarmState& state,
                    const std::pair<int, int>& pair) {
    const int k = state.vars.u[pair.first];
    const int l = state.vars.u[pair.second];
    return k != l && state.vars.distance(k, l) <= context.settings.fusion_threshold;
}

// Whether every pair of a merge lies within the fusion threshold.
bool all_close(const PathContext& context, const WarmState& state, const Merge& merge) {
    return std::all_of(merge.begin(), merge.end(), [&](const std::pair<int, int>& pair) {
        const int k = state.vars.u[pair.first];
        const int l = state.vars.u[pair.second];
        return k == l || state.vars.distance(k, l) <= context.settings.fusion_threshold;
    });
}

// Of `start` and points on the way to `guess` (s = 1, 1/2, ..., 1/16 of the
// way; only s = 1 without `partial`), the one with the least loss at lambda.
WarmState better_start(const PathContext& context, const WarmState& start, const WarmState* guess,
                       double lambda, bool partial) {
    if (!guess || guess->cluster_count() != start.cluster_count() ||
        guess->vars.u != start.vars.u) {
        return start;
    }
    WarmState best = start;
    double best_loss = loss_of(context, start, lambda);
    const VectorXd x0 = to_vector(start.vars);
    const VectorXd move = to_vector(guess->vars) - x0;
    bool found = false;
    for (int i = 0; i < (partial ? 5 : 1); ++i) {
        const double s = std::ldexp(1.0, -i);
        WarmState candidate = from_vector(x0 + s * move, start);
        const double candidate_loss = loss_of(context, candidate, lambda);
        if (candidate_loss < best_loss) {
            best = std::move(candidate);
            best_loss = candidate_loss;
            found = true;
        } else if (found) {
            break;
        }
    }
    return best;
}

}  // namespace

WarmState make_estimate(const Problem& problem, const MatrixXd& R, const VectorXd& A,
                        const VectorXi& u) {
    const int K = static_cast<int>(R.cols());
    VectorXi p = VectorXi::Zero(K);
    for (Eigen::Index i = 0; i < u.size(); ++i) ++p[u[i]];
    SparseMatrixXd W = fuse_W(problem.weights, u);
    if (W.cols() != K) W.conservativeResize(K, K);
    MatrixXd L = MatrixXd::Zero(K, K);
    if (problem.lasso > 0) {
        MatrixXd lasso_weights = problem.lasso_weights;
        lasso_weights.diagonal().setZero();
        L = block_sums(lasso_weights, u, K);
    }
    return WarmState{W, L, Variables(R, A, W, p, u)};
}

VectorXd to_vector(const Variables& vars) {
    const int K = static_cast<int>(vars.A.size());
    VectorXd x(K * (K + 1) / 2 + K);
    int n = 0;
    for (int l = 0; l < K; ++l)
        for (int k = 0; k <= l; ++k) x[n++] = vars.R(k, l);
    x.tail(K) = vars.A;
    return x;
}

WarmState from_vector(const VectorXd& x, const WarmState& like) {
    const int K = like.cluster_count();
    MatrixXd R(K, K);
    int n = 0;
    for (int l = 0; l < K; ++l) {
        for (int k = 0; k <= l; ++k) {
            R(k, l) = x[n];
            R(l, k) = x[n];
            ++n;
        }
    }
    const VectorXd A = x.tail(K);
    return WarmState{like.W, like.lasso_weights,
                     Variables(R, A, like.W, like.vars.p, like.vars.u)};
}

namespace {

// Merges decided near their boundary need multipliers more accurate than
// the gap tolerance gives: while the violation lies within this of the
// tolerance, the trial is converged ten times tighter (down to
// tightest_gap_tol) and judged again, until the violation moves by less than
// settled_fraction of its distance from the tolerance. The error of the
// multipliers falls about as the square root of the gap, so the violation
// after a round is then within about an eighth of that distance of its value
// at the minimum. (Rounds a thousand times tighter settle sooner but cost
// about twice the sweeps: on 100 variables in 10 correlated blocks the
// sweeps of these rounds were two thirds of the path's.) On 100 variables
// in ten unequal blocks, 264 such rounds from the fits' tolerance (1e-7)
// moved the violation by at most 5e-4: a merge whose violation lies further
// than close_call, twenty times that, from the tolerance is decided at
// once. (With 0.2 before, a quarter of the rounds judged violations above
// 0.01, and the rounds cost 15% of the path's sweeps.)
constexpr double close_call = 0.01;
constexpr double settled_fraction = 0.25;
// A merge stands on its loss alone when its duality gap among the estimates
// with the clusters before is within this fraction of the fits' tolerance:
// the excess loss of a merge grows as the square of the penalty's distance
// from its fusion, and a small fraction keeps the merges that stand early
// within the precision to which fusions are located.
constexpr double merge_gap_fraction = 0.01;

// Sweeps a trial may spend (or a quarter of what is left, when more).
constexpr int trial_sweeps = 100;
constexpr double tightest_gap_tol = 1e-14;

// Whether multipliers of norm at most 1 + multiplier_tol on the links that a
// converged `trial` merges cancel its gradient among estimates with the
// clusters of `before` (from the test's first value `violation`); near the
// boundary the trial is converged tighter until the answer is settled.
bool merges_exact(const PathContext& context, const Level& before, ValueFit& trial,
                  double lambda, double& violation, int& budget, int& sweeps) {
    const double tol = context.settings.multiplier_tol;
    const Level level = make_level(context.problem, trial.estimate.vars.u);
    double gap_tol = context.settings.gap_tol;
    bool settled = std::abs(violation - tol) >= close_call;
    while (!settled && gap_tol > tightest_gap_tol && budget > 0) {
        gap_tol = std::max(gap_tol * 1e-1, tightest_gap_tol);
        const Convergence tighter = converge_to(context, trial.estimate, lambda, gap_tol, level,
                                                budget, sweeps, trial.losses);
        if (tighter.breakdown) return false;
        trial.loss = tighter.loss;
        trial.gap = tighter.gap;
        const double again = gap_before_merges(context, before, trial.estimate, lambda).violation;
        settled = std::abs(again - violation) < settled_fraction * std::abs(again - tol);
        violation = again;
    }
    // A merge still undecided at the tightest fit lies at its boundary within
    // what double precision resolves.
    return settled ? violation <= tol : gap_tol <= tightest_gap_tol;
}

// Whether the merges of a converged trial stand among estimates with the
// clusters of `before`: when multipliers of norm at most 1 (+ multiplier_tol)
// on the links they merged cancel the gradient at the trial (near the
// boundary of a merge the trial is converged tighter until the answer is
// settled), or when the trial's duality gap among those estimates is within
// merge_gap_fraction of the fits' tolerance (no estimate with the clusters
// before is lower by more than that: the merge is right to within it). When
// the fit without the merge is `unresolved` (its sweeps stalled short of
// their tolerance: just before a fusion of many clusters at once their
// distances at the minimum can lie below what the sweeps resolve), within
// the tolerance itself.
bool trial_stands(const PathContext& context, const Level& before, ValueFit& trial,
                  double lambda, int& budget, int& sweeps, bool unresolved) {
    if (!trial.converged) return false;
    const Certificate first_test = gap_before_merges(context, before, trial.estimate, lambda);
    const double fraction = unresolved ? 1.0 : merge_gap_fraction;
    if (gap_within_tolerance(first_test.gap, first_test.loss,
                             fraction * context.settings.gap_tol)) {
        return true;
    }
    double violation = first_test.violation;
    return merges_exact(context, before, trial, lambda, violation, budget, sweeps);
}

// Trials within one fit (one lambda), nested ones included, by the clusters
// they start from and those of the level they were tested against. A fit
// that stalls before a fusion of many clusters proposes the same merges again
// and again from inside its own trials; their fits and their tests give the
// same answers each time, so each is run once.
class TrialMemo {
public:
    using Key = std::vector<int>;

    // The fit of a trial from clusters u, when one was run with at least
    // `budget` sweeps or converged.
    const ValueFit* fit(const VectorXi& u, int budget) const {
        const auto found = fits_.find(key(u));
        if (found == fits_.end()) return nullptr;
        const Entry& entry = found->second;
        return entry.fit.converged || entry.budget >= budget ? &entry.fit : nullptr;
    }
    // At most max_fits fits are kept (each holds a K x K estimate).
    void keep(const VectorXi& u, int budget, const ValueFit& fit) {
        if (fits_.size() >= max_fits && !fits_.count(key(u))) return;
        fits_.insert_or_assign(key(u), Entry{budget, fit});
    }
    // A merge refused by the test of an unresolved fit (the looser one) is
    // refused by both tests.
    bool refused(const VectorXi& before, const VectorXi& trial, bool unresolved) const {
        const Key b = key(before);
        const Key t = key(trial);
        return refused_.count({{b, t}, true}) > 0 || (!unresolved && refused_.count({{b, t}, false}) > 0);
    }
    void refuse(const VectorXi& before, const VectorXi& trial, bool unresolved) {
        refused_.insert({{key(before), key(trial)}, unresolved});
    }

private:
    struct Entry {
        int budget;
        ValueFit fit;
    };
    // Cluster labels in the order of their first variable, so that equal
    // partitions have equal keys.
    static Key key(const VectorXi& u) {
        Key labels(static_cast<std::size_t>(u.size()));
        std::map<int, int> renamed;
        for (Eigen::Index i = 0; i < u.size(); ++i) {
            const auto at = renamed.emplace(u[i], static_cast<int>(renamed.size())).first;
            labels[static_cast<std::size_t>(i)] = at->second;
        }
        return labels;
    }
    static constexpr std::size_t max_fits = 32;
    std::map<Key, Entry> fits_;
    std::set<std::pair<std::pair<Key, Key>, bool>> refused_;
};

ValueFit fit_within_budget(const PathContext& context, const WarmState& start, double lambda,
                           const WarmState* guess, bool partial_guess, int& budget, int depth,
                           TrialMemo& memo) {
    const PathSettings& settings = context.settings;
    ValueFit fit{better_start(context, start, guess, lambda, partial_guess),
                 std::numeric_limits<double>::quiet_NaN(), infinity, 0, 0, false, false, {}};
    WarmState& state = fit.estimate;
    fit.losses.push_back(loss_of(context, state, lambda));
    Level level = make_level(context.problem, state.vars.u);
    double conv_tol = settings.conv_tol;
    std::set<Merge> refused;
    // Memberships that refused trials ended in after merging more than they
    // were given (a cascade).
    std::vector<VectorXi> refused_cascades;
    // Trials of links beyond the threshold, for a fit that stalls: at most
    // stall_trials in all (a stall that a tighter test resolves needs none).
    int stall_left = settings.stall_trials;
    // Trials of the pairs within wider thresholds: at most wider_thresholds
    // in all (the sets change a little with every round of sweeps, and a
    // fusion they foretell comes within reach of the first one).
    int wider_left = wider_thresholds;
    Convergence last;
    bool sweep_on = true;
    for (;;) {
        if (sweep_on) {
            last = converge(context, state, lambda, conv_tol, settings.gap_tol, level, budget,
                            fit.sweeps, fit.losses);
        }
        if (last.breakdown) break;
        // Single links beyond the threshold are tried only once a tighter
        // round of sweeps has stalled too: most stalls that tightening
        // resolves need no trial, and a trial of one link costs as much as
        // the fit.
        const bool stalled = !last.converged && wider_left > 0;
        const int stall_count = !last.converged && conv_tol < settings.conv_tol ? stall_left : 0;
        sweep_on = true;
        bool fused = false;
        if (lambda > 0 && state.cluster_count() > 1) {
            // After a merge of all the close pairs is refused, the pairs are
            // not tried one by one: the trial of one brings the others
            // within the threshold again (they close in together).
            bool skip_close_pairs = false;
            for (const Merge& merge :
                 fusion_candidates(context, state, stalled, stall_count, depth, refused)) {
                if (budget <= 0) break;
                if (skip_close_pairs && merge.size() == 1 &&
                    merge_is_close(context, state, merge[0])) {
                    continue;
                }
                // A pair that a refused cascade merged would, merged alone,
                // run into that cascade again: the trial would only repeat
                // it. (Trials only propose: a fit whose clusters are right
                // converges without them.)
                if (merge.size() == 1 &&
                    std::any_of(refused_cascades.begin(), refused_cascades.end(),
                                [&](const VectorXi& u) {
                                    return u[merge[0].first] == u[merge[0].second];
                                })) {
                    continue;
                }
                if (merge.size() == 1 && !merge_is_close(context, state, merge[0])) --stall_left;
                const bool wider = merge.size() > 1 && !all_close(context, state, merge);
                if (wider) --wider_left;
                ++fit.fusion_trials;
                // A trial gets a share of the budget: one that crawls is
                // refused rather than allowed to spend the whole fit.
                int trial_budget = std::min(budget, std::max(trial_sweeps, budget / 4));
                // The fusion a wider threshold foretells converges in a few
                // sweeps of few clusters; a trial that needs many is not it.
                if (wider) trial_budget = std::min(trial_budget, wider_trial_sweeps);
                const int before = trial_budget;
                WarmState merged_state = merged(context, state, merge);
                const VectorXi trial_start = merged_state.vars.u;
                const ValueFit* known = memo.fit(trial_start, trial_budget);
                ValueFit trial = known ? *known
                                       : fit_within_budget(context, merged_state, lambda, nullptr,
                                                           false, trial_budget, depth + 1, memo);
                if (!known) {
                    budget -= before - trial_budget;
                    fit.sweeps += trial.sweeps;
                    fit.fusion_trials += trial.fusion_trials;
                    memo.keep(trial_start, before, trial);
                }
                trial_budget = std::min(budget, trial_sweeps);
                const int before_test = trial_budget;
                const bool unresolved = !last.converged;
                const bool stands =
                    !memo.refused(state.vars.u, trial.estimate.vars.u, unresolved) &&
                    trial_stands(context, level, trial, lambda, trial_budget, fit.sweeps, unresolved);
                if (!stands) memo.refuse(state.vars.u, trial.estimate.vars.u, unresolved);
                if (merge.size() > 1 && !stands) skip_close_pairs = true;
                budget -= before_test - trial_budget;
                if (stands) {
                    state = std::move(trial.estimate);
                    level = make_level(context.problem, state.vars.u);
                    fit.losses.insert(fit.losses.end(), trial.losses.begin(), trial.losses.end());
                    last.loss = trial.loss;
                    last.gap = trial.gap;
                    last.converged = true;
                    // The trial's own trials have settled its fusions.
                    sweep_on = false;
                    fused = true;
                    break;
                }
                refused.insert(merge);
                if (trial.estimate.cluster_count() <
                    state.cluster_count() - static_cast<int>(merge.size())) {
                    refused_cascades.push_back(trial.estimate.vars.u);
                }
            }
        }
        if (fused) continue;
        if (last.converged || budget <= 0) break;
        if (conv_tol <= tightest_conv_tol) break;
        conv_tol = std::max(conv_tol / 10.0, tightest_conv_tol);
    }
    fit.loss = last.loss;
    fit.gap = last.gap;
    fit.converged = last.converged;
    fit.breakdown = last.breakdown;
    return fit;
}

}  // namespace

ValueFit fit_value(const PathContext& context, const WarmState& start, double lambda,
                   const WarmState* guess, bool partial_guess, int max_sweeps) {
    int budget = max_sweeps > 0 ? max_sweeps : context.settings.max_iter;
    TrialMemo memo;
    return fit_within_budget(context, start, lambda, guess, partial_guess, budget, 0, memo);
}

bool merges_exact(const PathContext& context, const WarmState& before, ValueFit& after,
                  double lambda, double* violation) {
    if (violation) *violation = std::numeric_limits<double>::quiet_NaN();
    if (!after.converged) return false;
    const Level level = make_level(context.problem, before.vars.u);
    double found = gap_before_merges(context, level, after.estimate, lambda).violation;
    int budget = context.settings.max_iter;
    int sweeps = 0;
    const bool exact = merges_exact(context, level, after, lambda, found, budget, sweeps);
    after.sweeps += sweeps;
    if (violation) *violation = found;
    return exact;
}

ValueFit fit_clusters(const PathContext& context, const WarmState& start, double lambda,
                      const WarmState* guess, int max_sweeps) {
    int budget = max_sweeps > 0 ? max_sweeps : context.settings.max_iter;
    ValueFit fit{better_start(context, start, guess, lambda, true),
                 std::numeric_limits<double>::quiet_NaN(), infinity, 0, 0, false, false, {}};
    fit.losses.push_back(loss_of(context, fit.estimate, lambda));
    const Level level = make_level(context.problem, fit.estimate.vars.u);
    const Convergence c = converge_to(context, fit.estimate, lambda, context.settings.gap_tol,
                                      level, budget, fit.sweeps, fit.losses);
    fit.loss = c.loss;
    fit.gap = c.gap;
    fit.converged = c.converged;
    fit.breakdown = c.breakdown;
    return fit;
}

namespace {

// The estimate `from` (whose clusters merge those of `like`) held at the
// clusters of `like`: every cluster of `like` takes the values of the
// cluster of `from` it lies in (the same matrix at the level of the
// variables).
WarmState held_at(const Problem& problem, const WarmState& from, const WarmState& like) {
    const VectorXi group = nested_groups(like.vars.u, like.cluster_count(), from.vars.u);
    MatrixXd R;
    VectorXd A;
    expand_to_level(from.vars.R, from.vars.A, group, R, A);
    return make_estimate(problem, R, A, like.vars.u);
}

// The fit of the clusters before a partial fusion starts this fraction of the
// way from them to the fit that merges them all.
constexpr double held_fraction = 0.99;

// The fit of `start` (clusters strictly between `before` and the merged fit)
// at lambda, merging none, goes to `between`; true when it is converged,
// none of its own pairs is at the kink, and its merges of the clusters of
// `before` are exact: the minimiser at lambda has exactly its clusters.
bool exact_between(const PathContext& context, const WarmState& before, const WarmState& start,
                   double lambda, int max_sweeps, ValueFit& between, int& sweeps,
                   double* violation) {
    between = fit_clusters(context, start, lambda, nullptr, max_sweeps);
    sweeps += between.sweeps;
    if (!between.converged) return false;
    // Clusters at the kink: the minimiser merges more than that.
    const SparseMatrixXd& D = between.estimate.vars.D;
    for (int l = 0; l < D.outerSize(); ++l) {
        for (SparseMatrixXd::InnerIterator it(D, l); it; ++it) {
            if (it.row() != l && it.value() <= kink_distance) return false;
        }
    }
    const int fitted = between.sweeps;
    const bool exact = merges_exact(context, before, between, lambda, violation);
    sweeps += between.sweeps - fitted;
    return exact;
}

// Merged clusters of the merged fit that partial_fusion tries parted, at
// most.
constexpr int split_tries = 3;

// Whether two memberships make the same clusters, whatever their labels.
bool same_partition(const VectorXi& a, const VectorXi& b) {
    if (a.size() != b.size()) return false;
    std::map<int, int> a_to_b;
    std::map<int, int> b_to_a;
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        if (a_to_b.emplace(a[i], b[i]).first->second != b[i]) return false;
        if (b_to_a.emplace(b[i], a[i]).first->second != a[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<SplitCandidate> split_candidates(const WarmState& before, const VectorXi& u_after,
                                             const WarmState& apart, int max_candidates) {
    const int K = before.cluster_count();
    const VectorXi first = representatives(before.vars.u, K);
    struct Edge {
        double d;
        int k;
        int l;
    };
    std::vector<Edge> edges;
    const SparseMatrixXd& D = apart.vars.D;
    for (int l = 0; l < D.outerSize(); ++l) {
        for (SparseMatrixXd::InnerIterator it(D, l); it; ++it) {
            const int k = static_cast<int>(it.row());
            if (k < l && u_after[first[k]] == u_after[first[l]]) edges.push_back({it.value(), k, l});
        }
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.d < b.d; });
    // Kruskal's tree, by union-find with path halving.
    VectorXi parent = VectorXi::LinSpaced(K, 0, K - 1);
    auto root = [&parent](int k) {
        while (parent[k] != k) {
            parent[k] = parent[parent[k]];
            k = parent[k];
        }
        return k;
    };
    std::vector<Edge> tree;
    for (const Edge& e : edges) {
        const int a = root(e.k);
        const int b = root(e.l);
        if (a == b) continue;
        parent[a] = b;
        tree.push_back(e);
    }
    // The longest edge of each merged cluster's tree (the tree is in
    // ascending order: the last edge of a cluster is its longest).
    std::map<int, std::size_t> longest;
    for (std::size_t i = 0; i < tree.size(); ++i) longest[u_after[first[tree[i].k]]] = i;
    std::vector<std::size_t> cuts;
    for (const auto& entry : longest) cuts.push_back(entry.second);
    std::sort(cuts.begin(), cuts.end(),
              [&tree](std::size_t a, std::size_t b) { return tree[a].d > tree[b].d; });
    if (cuts.size() > static_cast<std::size_t>(max_candidates)) {
        cuts.resize(static_cast<std::size_t>(max_candidates));
    }
    std::vector<SplitCandidate> candidates;
    for (const std::size_t cut : cuts) {
        Merge merge;
        for (std::size_t i = 0; i < tree.size(); ++i) {
            if (i != cut) merge.push_back({first[tree[i].k], first[tree[i].l]});
        }
        candidates.push_back({tree[cut].d, std::move(merge)});
    }
    return candidates;
}

bool partial_fusion(const PathContext& context, const WarmState& before, const ValueFit& after,
                    double lambda, int max_sweeps, ValueFit& between, int& sweeps,
                    double* violation) {
    if (!after.converged) return false;
    const int K_before = before.cluster_count();
    const int K_after = after.estimate.cluster_count();
    const VectorXi& u_after = after.estimate.vars.u;
    // The minimiser among estimates with the clusters before. The fit
    // `after` held at those clusters is about it, but its merged clusters
    // coincide, at the kink of their distance, where the sweeps cannot part
    // them: the fit starts nearly there (from a hundredth of the way back to
    // `before`: at P = 200 on speed.R's data it converged in 43 and 53 sweeps
    // where halfway had not in 100).
    const WarmState held = held_at(context.problem, after.estimate, before);
    const WarmState guess = from_vector(
        (1.0 - held_fraction) * to_vector(before.vars) + held_fraction * to_vector(held.vars),
        before);
    const ValueFit apart = fit_clusters(context, before, lambda, &guess, max_sweeps);
    sweeps += apart.sweeps;
    // The linked pairs that `after` merges and that the minimiser has fused
    // sit at the kink there. A fit short of its tolerance (the sweeps crawl
    // towards pairs about to meet) can still show them; the fit of the
    // clusters they leave, and its test, decide. (A fit converged to the
    // tolerance resolves distances only to its error: fused pairs it leaves
    // short of the kink go unseen.)
    const VectorXi first = representatives(before.vars.u, K_before);
    Merge merge;
    const SparseMatrixXd& D = apart.estimate.vars.D;
    for (int l = 0; l < D.outerSize(); ++l) {
        for (SparseMatrixXd::InnerIterator it(D, l); it; ++it) {
            const int k = static_cast<int>(it.row());
            if (k >= l || u_after[first[k]] != u_after[first[l]]) continue;
            if (it.value() <= kink_distance) merge.push_back({first[k], first[l]});
        }
    }
    VectorXi tried;
    if (!merge.empty()) {
        const WarmState start = merged(context, apart.estimate, merge);
        if (start.cluster_count() > K_after && start.cluster_count() < K_before) {
            if (exact_between(context, before, start, lambda, max_sweeps, between, sweeps,
                              violation)) {
                return true;
            }
            tried = start.vars.u;
        }
    }
    // Failing that, the clusters of `after` with one merge fewer: one of its
    // merged clusters parted where `apart` holds its parts farthest apart
    // (after a fusion of one pair that is the clusters before).
    if (K_after + 1 >= K_before) return false;
    for (const SplitCandidate& candidate :
         split_candidates(before, u_after, apart.estimate, split_tries)) {
        const WarmState start = merged(context, apart.estimate, candidate.merge);
        if (start.cluster_count() != K_after + 1) continue;
        if (same_partition(tried, start.vars.u)) continue;
        if (exact_between(context, before, start, lambda, max_sweeps, between, sweeps,
                          violation)) {
            return true;
        }
    }
    return false;
}

}  // namespace pelivar
