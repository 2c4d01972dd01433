#include "path/path.h"

#include <gtest/gtest.h>

#include <cmath>

#include "path/value_fit.h"
#include "testutil/path_problem.h"
#include "testutil/weights.h"

namespace pelivar {
namespace {

// The automatic path: lambda = 0 first, penalties increasing, the number of
// clusters falling at every solution down to one, every solution converged
// and certified; and given penalties at the same values find the same
// solutions (same clusters, same loss to the tolerance).
TEST(Path, AutomaticAndGivenPathsAgreeAndAreCertified) {
    const Problem problem = testutil::block_problem({4, 3, 3}, 200, 11);
    const PathSettings settings;
    const PathContext context{problem, settings, {}};
    const WarmState start = testutil::unpenalised_start(problem);
    const PathResult automatic = automatic_path(context, start);
    ASSERT_GE(automatic.solutions.size(), 2u);
    EXPECT_EQ(automatic.solutions.front().lambda, 0.0);
    EXPECT_EQ(automatic.solutions.back().R.cols(), 1);
    std::vector<double> lambdas;
    for (std::size_t j = 0; j < automatic.solutions.size(); ++j) {
        const Solution& s = automatic.solutions[j];
        EXPECT_TRUE(s.converged);
        EXPECT_LE(s.gap, settings.gap_tol * s.loss);
        if (j > 0) {
            EXPECT_GT(s.lambda, automatic.solutions[j - 1].lambda);
            EXPECT_LT(s.R.cols(), automatic.solutions[j - 1].R.cols());
        }
        lambdas.push_back(s.lambda);
    }
    const PathResult given = given_path(context, start, lambdas);
    ASSERT_EQ(given.solutions.size(), lambdas.size());
    for (std::size_t j = 0; j < lambdas.size(); ++j) {
        const Solution& a = automatic.solutions[j];
        const Solution& g = given.solutions[j];
        EXPECT_EQ(g.R.cols(), a.R.cols()) << "lambda " << lambdas[j];
        EXPECT_NEAR(g.loss, a.loss, 2.0 * settings.gap_tol * a.loss) << "lambda " << lambdas[j];
    }
}

// The fits let a merge stand a little before its fusion; the automatic path
// reports every fusion where its merges are exact against the clusters of
// the solution before, and not late: twice the precision below, the same
// clusters fitted are not exact yet.
TEST(Path, EveryFusionIsReportedWhereItsMergesAreExact) {
    struct Case {
        std::vector<int> sizes;
        int n;
        unsigned seed;
    };
    for (const Case& c : {Case{{5, 4, 3}, 60, 3}, Case{{10, 10}, 40, 5}, Case{{6, 6, 6, 6}, 48, 7}}) {
        const Problem problem = testutil::block_problem(c.sizes, c.n, c.seed);
        const PathSettings settings;
        const PathContext context{problem, settings, {}};
        const WarmState start = testutil::unpenalised_start(problem);
        const PathContext resolved{problem, resolved_settings(settings, start), {}};
        const PathResult path = automatic_path(context, start);
        ASSERT_GE(path.solutions.size(), 3u);
        for (std::size_t j = 2; j < path.solutions.size(); ++j) {
            const Solution& before = path.solutions[j - 1];
            const Solution& at = path.solutions[j];
            const WarmState from = make_estimate(problem, before.R, before.A, before.u);
            ValueFit after{make_estimate(problem, at.R, at.A, at.u), at.loss, at.gap, 0, 0, true,
                           false, {}};
            EXPECT_TRUE(merges_exact(resolved, from, after, at.lambda))
                << "seed " << c.seed << ", lambda " << at.lambda;
            const double below = at.lambda / (1.0 + 2.0 * settings.fusion_precision);
            if (!(below > before.lambda)) continue;
            ValueFit early = fit_value(resolved, make_estimate(problem, at.R, at.A, at.u), below);
            if (early.estimate.cluster_count() != at.R.cols()) continue;
            EXPECT_FALSE(merges_exact(resolved, from, early, below))
                << "seed " << c.seed << ", lambda " << at.lambda;
        }
    }
}

// A budget of sweeps larger than every fit needs changes nothing: the path
// with max_iter = 40 is the path with the default, whose fits on these
// problems need fewer sweeps (the fits that only lead the way to a solution
// get a share of max_iter, never less than what fits usually need).
TEST(Path, ABudgetTheFitsDoNotNeedLeavesThePathAsItIs) {
    for (const unsigned seed : {3u, 11u}) {
        const Problem problem = testutil::block_problem({4, 3, 3}, 200, seed);
        const WarmState start = testutil::unpenalised_start(problem);
        const PathSettings settings;
        PathSettings tight;
        tight.max_iter = 40;
        const PathResult by_default = automatic_path({problem, settings, {}}, start);
        const PathResult by_tight = automatic_path({problem, tight, {}}, start);
        ASSERT_EQ(by_tight.solutions.size(), by_default.solutions.size()) << "seed " << seed;
        for (std::size_t j = 0; j < by_default.solutions.size(); ++j) {
            const Solution& a = by_default.solutions[j];
            const Solution& b = by_tight.solutions[j];
            EXPECT_EQ(b.R.cols(), a.R.cols()) << "seed " << seed << ", solution " << j;
            EXPECT_DOUBLE_EQ(b.lambda, a.lambda) << "seed " << seed << ", solution " << j;
            EXPECT_TRUE(b.converged);
        }
    }
}

// Certificates computed on other threads while the path goes on are those
// computed in turn, to the last bit, and so is everything else: with three
// threads two certificates can be under way at once.
TEST(Path, CertificatesOnOtherThreadsAreThoseComputedInTurn) {
    const Problem problem = testutil::block_problem({5, 4, 3}, 60, 3);
    const WarmState start = testutil::unpenalised_start(problem);
    PathSettings in_turn;
    in_turn.threads = 1;
    PathSettings beside;
    beside.threads = 3;
    const PathResult a = automatic_path({problem, in_turn, {}}, start);
    const PathResult b = automatic_path({problem, beside, {}}, start);
    const std::vector<double> lambdas{0.0, 0.5 * a.solutions[2].lambda, a.solutions[3].lambda};
    const PathResult c = given_path({problem, in_turn, {}}, start, lambdas);
    const PathResult d = given_path({problem, beside, {}}, start, lambdas);
    for (const auto& pair : {std::make_pair(&a, &b), std::make_pair(&c, &d)}) {
        const PathResult& x = *pair.first;
        const PathResult& y = *pair.second;
        ASSERT_EQ(y.solutions.size(), x.solutions.size());
        EXPECT_EQ(y.sweeps, x.sweeps);
        for (std::size_t j = 0; j < x.solutions.size(); ++j) {
            const Solution& s = x.solutions[j];
            const Solution& t = y.solutions[j];
            EXPECT_EQ(t.lambda, s.lambda);
            EXPECT_EQ(t.loss, s.loss);
            EXPECT_EQ(t.gap, s.gap) << "solution " << j;
            EXPECT_EQ(t.largest_multiplier, s.largest_multiplier) << "solution " << j;
            EXPECT_TRUE(t.R == s.R && t.A == s.A && t.u == s.u) << "solution " << j;
            EXPECT_LE(t.gap, beside.gap_tol * t.loss);
        }
    }
}

// Variables in two parts that no link joins never share a cluster: the path
// ends with one cluster per part.
TEST(Path, EndsAtTheConnectedPartsOfTheWeightGraph) {
    Problem problem = testutil::block_problem({3, 3}, 100, 6);
    problem.weights = testutil::symmetric_weights(
        6, {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 1.0}, {3, 4, 1.0}, {4, 5, 1.0}});
    PathSettings settings;
    settings.end_clusters = 2;
    const PathContext context{problem, settings, {}};
    const PathResult path = automatic_path(context, testutil::unpenalised_start(problem));
    const Solution& last = path.solutions.back();
    ASSERT_EQ(last.R.cols(), 2);
    EXPECT_NE(last.u[0], last.u[3]);
    EXPECT_FALSE(path.stopped);
}

// An interrupt from the sweep hook abandons the path, whose storage is
// released on the way out (checked by the sanitizer build).
TEST(Path, AnExceptionFromTheHookEndsThePath) {
    const Problem problem = testutil::block_problem({3, 3}, 100, 2);
    const PathSettings settings;
    int sweeps = 0;
    const PathContext context{problem, settings, [&sweeps] {
                                  if (++sweeps == 5) throw std::runtime_error("interrupted");
                              }};
    EXPECT_THROW(automatic_path(context, testutil::unpenalised_start(problem)),
                 std::runtime_error);
    EXPECT_EQ(sweeps, 5);
}

}  // namespace
}  // namespace pelivar
