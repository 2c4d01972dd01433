#include "path/value_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "path/duality_gap.h"
#include "path/path.h"
#include "testutil/path_problem.h"

namespace pelivar {
namespace {

// A start away from the minimum: every variable a cluster of its own, the
// inverse of the diagonal of S.
WarmState diagonal_start(const Problem& problem) {
    const int P = problem.variables();
    VectorXi u(P);
    for (int i = 0; i < P; ++i) u[i] = i;
    return make_estimate(problem, MatrixXd::Zero(P, P), problem.S.diagonal().cwiseInverse(), u);
}

// Without penalties the minimum is the inverse of S, with loss
// P + log det S; the fit reaches it to its gap tolerance.
TEST(ValueFit, WithoutPenaltiesTheFitIsTheInverseOfS) {
    const Problem problem = testutil::block_problem({2, 3}, 60, 3);
    const PathSettings settings;
    const PathContext context{problem, settings, {}};
    const WarmState start = diagonal_start(problem);
    const int P = problem.variables();
    const ValueFit fit = fit_value(context, start, 0.0);
    EXPECT_TRUE(fit.converged);
    const double minimum = P + std::log(problem.S.determinant());
    EXPECT_NEAR(fit.loss, minimum, settings.gap_tol * minimum);
    EXPECT_LE(fit.gap, settings.gap_tol * fit.loss);
}

// A fit given fewer sweeps than it needs spends no more than those and says
// it is not converged; the same fit with the default budget converges.
TEST(ValueFit, SpendsAtMostTheSweepsItIsGiven) {
    const Problem problem = testutil::block_problem({4, 3, 5}, 60, 5);
    const PathSettings settings;
    const PathContext context{problem, settings, {}};
    const WarmState start = diagonal_start(problem);
    const ValueFit whole = fit_value(context, start, 0.0);
    ASSERT_TRUE(whole.converged);
    ASSERT_GT(whole.sweeps, 2);
    for (const int given : {1, 2}) {
        const ValueFit short_fit = fit_value(context, start, 0.0, nullptr, true, given);
        EXPECT_LE(short_fit.sweeps, given);
        EXPECT_FALSE(short_fit.converged);
    }
}

// Two variables that S makes exchangeable have equal rows in the minimiser
// at every penalty: at any positive penalty the fit merges them, and the
// merge stands; a third variable stays apart at a small penalty.
TEST(ValueFit, ExchangeableVariablesMergeAtAnyPositivePenalty) {
    Problem problem;
    problem.S.resize(3, 3);
    problem.S << 1.0, 0.3, 0.2, 0.3, 1.0, 0.2, 0.2, 0.2, 1.0;
    problem.weights = testutil::symmetric_weights(3, {{0, 1, 1.0}, {1, 2, 1.0}});
    problem.lasso_weights = MatrixXd::Ones(3, 3);
    const WarmState start = testutil::unpenalised_start(problem);
    const PathSettings settings = resolved_settings(PathSettings(), start);
    const PathContext context{problem, settings, {}};
    const ValueFit fit = fit_value(context, start, 1e-3);
    EXPECT_TRUE(fit.converged);
    ASSERT_EQ(fit.estimate.cluster_count(), 2);
    EXPECT_EQ(fit.estimate.vars.u[0], fit.estimate.vars.u[1]);
}

// The merges stand where the minimiser makes them: a path of given values
// (walked from lambda = 0 in the steps of the automatic path) to a relative
// 5 * fusion_precision below a fusion the automatic path located still has
// the clusters before it, and one to the located penalty has those after;
// both certified. (Merges within the fits' tolerance of the minimum may
// stand a little before their fusion: here up to a relative 2e-3.)
TEST(ValueFit, MergesStandWhereTheMinimiserMakesThem) {
    const Problem problem = testutil::block_problem({3, 2, 3}, 300, 8);
    const WarmState start = testutil::unpenalised_start(problem);
    const PathSettings settings;
    const PathContext context{problem, settings, {}};
    const PathResult path = automatic_path(context, start);
    ASSERT_GE(path.solutions.size(), 3u);
    for (std::size_t j = 1; j < path.solutions.size(); ++j) {
        const Solution& before = path.solutions[j - 1];
        const Solution& after = path.solutions[j];
        const double below = after.lambda / (1.0 + 5.0 * settings.fusion_precision);
        const PathResult kept = given_path(context, start, {below});
        const PathResult merged = given_path(context, start, {after.lambda});
        EXPECT_EQ(kept.solutions.back().R.cols(), before.R.cols()) << "solution " << j;
        EXPECT_EQ(merged.solutions.back().R.cols(), after.R.cols()) << "solution " << j;
        for (const PathResult* fit : {&kept, &merged}) {
            const Solution& s = fit->solutions.back();
            EXPECT_LE(s.gap, settings.gap_tol * s.loss) << "solution " << j;
        }
    }
}

// Two independent copies of one problem, the second with S scaled by c: its
// minimiser at lambda is the first's at lambda / c, divided by c, so each
// fusion of the first comes again at c times its penalty. Between the two
// the minimiser has the first copy's clusters merged and the second's apart.
Problem two_copies(const Problem& one, double c) {
    const int Q = one.variables();
    Problem problem;
    problem.S = MatrixXd::Zero(2 * Q, 2 * Q);
    problem.S.topLeftCorner(Q, Q) = one.S;
    problem.S.bottomRightCorner(Q, Q) = c * one.S;
    MatrixXd W = MatrixXd::Zero(2 * Q, 2 * Q);
    W.topLeftCorner(Q, Q) = MatrixXd(one.weights);
    W.bottomRightCorner(Q, Q) = MatrixXd(one.weights);
    problem.weights = W.sparseView();
    problem.lasso_weights = MatrixXd::Ones(2 * Q, 2 * Q);
    return problem;
}

// The two copies of one 12-variable problem, c = 1.003, with the first
// copy's path alone, its first fusion (at `first`) and a fit past both
// copies' fusions.
struct TwoCopiesFixture {
    static constexpr double c = 1.003;
    const Problem one = testutil::block_problem({5, 4, 3}, 60, 3);
    const Problem problem = two_copies(one, c);
    const int Q = one.variables();
    const PathSettings defaults{};
    const PathResult alone = automatic_path({one, defaults, {}}, testutil::unpenalised_start(one));
    const WarmState start = testutil::unpenalised_start(problem);
    const PathSettings settings = resolved_settings(defaults, start);
    const PathContext context{problem, settings, {}};
    const Solution& fused() const { return alone.solutions.at(1); }
    double first() const { return fused().lambda; }
    // Both copies' clusters merged.
    ValueFit past() const { return fit_value(context, start, c * first() * 1.002); }
};

// A fit that merges both copies' clusters between their fusions is not exact;
// partial_fusion finds the minimiser's own clusters there (the first copy's
// merged, the second's apart), and nothing below both fusions, where the
// minimiser has merged none.
TEST(ValueFit, PartialFusionFindsTheClustersOfTheMinimiserBetweenTwoFusions) {
    const TwoCopiesFixture f;
    ASSERT_GE(f.alone.solutions.size(), 2u);
    const int Q = f.Q;
    const Solution& fused = f.fused();
    const int K_fused = static_cast<int>(fused.R.cols());
    const double first = f.first();
    const WarmState& start = f.start;
    const PathSettings& settings = f.settings;
    const PathContext& context = f.context;
    const ValueFit past = f.past();
    ASSERT_EQ(past.estimate.cluster_count(), 2 * K_fused);
    struct Case {
        double lambda;
        bool found;
    };
    for (const Case& at : {Case{first * 1.0015, true}, Case{first / 1.002, false}}) {
        const ValueFit before = fit_value(context, start, first / 1.004);
        ASSERT_EQ(before.estimate.cluster_count(), 2 * Q);
        const ValueFit after = fit_clusters(context, past.estimate, at.lambda);
        ASSERT_TRUE(after.converged);
        ValueFit copy = after;
        ASSERT_FALSE(merges_exact(context, before.estimate, copy, at.lambda));
        ValueFit between = after;
        int sweeps = 0;
        double violation = 0.0;
        const bool found = partial_fusion(context, before.estimate, after, at.lambda, 0, between,
                                          sweeps, &violation);
        ASSERT_EQ(found, at.found) << "lambda " << at.lambda;
        if (!found) continue;
        EXPECT_GT(sweeps, 0);
        EXPECT_LE(violation, settings.multiplier_tol);
        ASSERT_EQ(between.estimate.cluster_count(), K_fused + Q);
        const VectorXi& u = between.estimate.vars.u;
        for (int i = 0; i < Q; ++i) {
            for (int j = 0; j < Q; ++j) {
                EXPECT_EQ(u[i] == u[j], fused.u[i] == fused.u[j]) << i << ", " << j;
                EXPECT_EQ(u[Q + i] == u[Q + j], i == j) << i << ", " << j;
            }
        }
        EXPECT_LT(between.loss, after.loss);
        Solution solution{at.lambda, between.estimate.vars.R, between.estimate.vars.A, u,
                          between.loss, 0.0, 0.0, 0.0, 0, 0, true, false, {}};
        certify(context, solution);
        EXPECT_LE(solution.gap, settings.gap_tol * solution.loss);
    }
}

// Below a fusion of one pair the only clusters between are those before:
// partial_fusion finds nothing there (it would report the solution before
// again).
TEST(ValueFit, PartialFusionFindsNothingBelowAFusionOfOnePair) {
    const Problem problem = testutil::block_problem({5, 4, 3}, 60, 3);
    const PathSettings defaults;
    const WarmState start = testutil::unpenalised_start(problem);
    const PathSettings settings = resolved_settings(defaults, start);
    const PathContext context{problem, settings, {}};
    const PathResult path = automatic_path(context, start);
    int tried = 0;
    for (std::size_t j = 2; j < path.solutions.size(); ++j) {
        const Solution& s_before = path.solutions[j - 1];
        const Solution& s_after = path.solutions[j];
        if (s_after.R.cols() != s_before.R.cols() - 1) continue;
        const WarmState before = make_estimate(problem, s_before.R, s_before.A, s_before.u);
        const WarmState merged = make_estimate(problem, s_after.R, s_after.A, s_after.u);
        const double lambda = s_after.lambda / (1.0 + 5.0 * settings.fusion_precision);
        const ValueFit after = fit_clusters(context, merged, lambda);
        ASSERT_TRUE(after.converged);
        ValueFit between = after;
        int sweeps = 0;
        EXPECT_FALSE(partial_fusion(context, before, after, lambda, 0, between, sweeps))
            << "solution " << j;
        ++tried;
    }
    EXPECT_GT(tried, 0);
}

// Between the two copies' fusions the minimiser has the first copy's clusters
// merged and the second's apart. Offered the fit that merges both, the
// candidates with one merge fewer part the second copy's clusters first (its
// parts lie apart, the first copy's at the kink), each along a cut no linked
// pair crosses at a shorter distance, with every merge it keeps within its
// parts no longer than the cut.
TEST(ValueFit, SplitCandidatesPartTheMergedClusterWhosePartsLieFarthestApart) {
    const TwoCopiesFixture f;
    ASSERT_GE(f.alone.solutions.size(), 2u);
    const Problem& problem = f.problem;
    const int Q = f.Q;
    const double first = f.first();
    const WarmState& start = f.start;
    const PathContext& context = f.context;
    const ValueFit past = f.past();
    const ValueFit before = fit_value(context, start, first / 1.004);
    ASSERT_EQ(before.estimate.cluster_count(), 2 * Q);
    const ValueFit apart = fit_clusters(context, before.estimate, first * 1.0015);
    ASSERT_TRUE(apart.converged);
    const VectorXi& u_after = past.estimate.vars.u;
    // Every variable is a cluster of its own before: the linked distance of
    // variables i and j in `apart`.
    const SparseMatrixXd& D = apart.estimate.vars.D;
    const VectorXi& u = apart.estimate.vars.u;
    auto linked = [&](int i, int j) { return i != j && problem.weights.coeff(i, j) != 0; };
    auto distance = [&](int i, int j) {
        return D.coeff(std::min(u[i], u[j]), std::max(u[i], u[j]));
    };
    const std::vector<SplitCandidate> candidates =
        split_candidates(before.estimate, u_after, apart.estimate, 3);
    ASSERT_EQ(candidates.size(), 3u);
    bool parted_first_copy = false;
    for (std::size_t n = 0; n < candidates.size(); ++n) {
        const SplitCandidate& candidate = candidates[n];
        if (n > 0) {
            EXPECT_LE(candidate.distance, candidates[n - 1].distance);
        }
        // The clusters the candidate's merges make, by union-find.
        std::vector<int> label(static_cast<std::size_t>(2 * Q));
        for (int i = 0; i < 2 * Q; ++i) label[static_cast<std::size_t>(i)] = i;
        auto root = [&label](int i) {
            while (label[static_cast<std::size_t>(i)] != i) i = label[static_cast<std::size_t>(i)];
            return i;
        };
        for (const auto& pair : candidate.merge) {
            ASSERT_TRUE(linked(pair.first, pair.second));
            ASSERT_EQ(u_after[pair.first], u_after[pair.second]);
            label[static_cast<std::size_t>(root(pair.first))] = root(pair.second);
        }
        // One merged cluster of u_after is parted in two, the rest are whole.
        int a = -1, b = -1, parts = 0;
        for (int i = 0; i < 2 * Q; ++i) {
            for (int j = i + 1; j < 2 * Q; ++j) {
                if (u_after[i] != u_after[j] || root(i) == root(j)) continue;
                if (a < 0) {
                    a = i;
                    b = j;
                }
                EXPECT_EQ(u_after[i], u_after[a]) << "candidate " << n;
            }
        }
        ASSERT_GE(a, 0) << "candidate " << n;
        for (int i = 0; i < 2 * Q; ++i) {
            if (u_after[i] == u_after[a] && root(i) == i) ++parts;
        }
        EXPECT_EQ(parts, 2) << "candidate " << n;
        // No linked pair crosses the cut at a shorter distance, and none of the
        // merges kept in the parted cluster is longer.
        double crossing = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 2 * Q; ++i) {
            for (int j = 0; j < 2 * Q; ++j) {
                if (linked(i, j) && root(i) == root(a) && root(j) == root(b)) {
                    crossing = std::min(crossing, distance(i, j));
                }
            }
        }
        EXPECT_DOUBLE_EQ(crossing, candidate.distance) << "candidate " << n;
        for (const auto& pair : candidate.merge) {
            if (u_after[pair.first] == u_after[a]) {
                EXPECT_LE(distance(pair.first, pair.second), candidate.distance);
            }
        }
        // The second copy's merged clusters come first.
        if (a < Q) parted_first_copy = true;
        if (a >= Q) {
            EXPECT_FALSE(parted_first_copy) << "candidate " << n;
        }
    }
    EXPECT_GE(candidates[0].merge.size(), 1u);
}

}  // namespace
}  // namespace pelivar
