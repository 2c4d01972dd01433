#include "path/value_fit.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace pelivar
