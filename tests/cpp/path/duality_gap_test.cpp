#include "path/duality_gap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "path/lasso_start.h"
#include "path/level.h"
#include "path/path.h"
#include "testutil/brute_force_loss.h"
#include "testutil/random_state.h"
#include "testutil/weights.h"

namespace pelivar {
namespace {

// A variable-level problem on P variables: S positive definite, every pair
// linked with weight 1 (or the chain 0-1-2-..., with `chain`).
Problem problem_on(int P, unsigned seed, bool chain = false, double lasso = 0.0) {
    Problem problem;
    problem.S = testutil::random_spd(P, seed);
    std::vector<testutil::Link> links;
    for (int b = 1; b < P; ++b) {
        if (chain) {
            links.push_back({b - 1, b, 1.0});
        } else {
            for (int a = 0; a < b; ++a) links.push_back({a, b, 0.5 + 0.1 * ((a + b) % 3)});
        }
    }
    problem.weights = testutil::symmetric_weights(P, links);
    problem.lasso_weights = MatrixXd::Ones(P, P);
    problem.lasso = lasso;
    problem.lasso_eps = 0.05;
    return problem;
}

VectorXi identity(int P) {
    VectorXi u(P);
    for (int i = 0; i < P; ++i) u[i] = i;
    return u;
}

// The minimiser among estimates with one cluster, in closed form:
// Theta = a (I - J / P) + b J / P with a = (P - 1) / (tr S - s), b = 1 / s,
// s = sum(S) / P. As (R, A) of one cluster.
void one_cluster_minimum(const MatrixXd& S, MatrixXd& R, VectorXd& A) {
    const double P = static_cast<double>(S.cols());
    const double s = S.sum() / P;
    const double a = (P - 1.0) / (S.trace() - s);
    const double b = 1.0 / s;
    R = MatrixXd::Constant(1, 1, (b - a) / P);
    A = VectorXd::Constant(1, a + (b - a) / P);
}

// The same, expanded to the level of the variables (every variable a
// cluster of its own, all holding the one cluster's values).
void one_cluster_minimum_at_variables(const MatrixXd& S, MatrixXd& R, VectorXd& A) {
    MatrixXd R1;
    VectorXd A1;
    one_cluster_minimum(S, R1, A1);
    expand_to_level(R1, A1, VectorXi::Zero(S.cols()), R, A);
}

// Without penalties the least loss over a level is known: P + log det of the
// level's block mean of S (at the variables, P + log det S). The gap of any
// estimate is then its loss minus that, exactly.
TEST(DualityGap, WithoutPenaltiesTheBoundIsTheMinimum) {
    const int P = 7;
    const Problem problem = problem_on(P, 3);
    const std::vector<std::vector<int>> sizes = {{1, 1, 1, 1, 1, 1, 1}, {3, 2, 2}, {7}};
    for (const auto& size : sizes) {
        const testutil::ClusteredEstimate e = testutil::random_clustered(size, 11);
        const Level level = make_level(problem, e.u);
        const int K = level.clusters();
        // The minimum over the level: the inverse of the block mean of S.
        MatrixXd Theta_min_R;
        VectorXd Theta_min_A;
        MatrixXd mean_R(K, K);
        VectorXd mean_A(K);
        for (int l = 0; l < K; ++l) {
            mean_A[l] = level.S_trace[l] / level.p[l];
            for (int k = 0; k < K; ++k) {
                mean_R(k, l) = k != l ? level.S_blocks(k, l) / (level.p[k] * level.p[l])
                               : level.p[l] > 1
                                   ? (level.S_blocks(l, l) - level.S_trace[l]) /
                                         (level.p[l] * (level.p[l] - 1.0))
                                   : 0.0;
            }
        }
        const double log_det_mean = clustered_log_det(mean_R, mean_A, level.p);
        const VectorXi group = identity(K);
        const Certificate c = duality_gap(level, e.R, e.A, group, 0.0, 0.0, 0.05);
        const double loss = testutil::brute_force_loss(e.R, e.A, e.u, problem.S, level.W, level.L,
                                                       0.0, 0.0, 0.05);
        EXPECT_NEAR(c.loss, loss, 1e-10);
        EXPECT_NEAR(c.bound, P + log_det_mean, 1e-10);
        EXPECT_GE(c.gap, 0.0);
        EXPECT_EQ(c.inside_links, 0);
    }
}

// The bound is a lower bound of the loss everywhere, whatever estimate it
// was computed at: checked against the brute-force loss of random estimates
// with the level's clusters, with both penalties on, with the links between
// clusters taking the estimate's slopes, and with some or all of them given
// free multipliers (within a kink distance).
TEST(DualityGap, BoundNeverExceedsTheLossElsewhere) {
    const int P = 6;
    const Problem problem = problem_on(P, 5, false, 0.2);
    const VectorXi u = (VectorXi(6) << 0, 1, 1, 2, 2, 2).finished();
    const Level level = make_level(problem, u);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        for (const double kink : {0.0, 0.5, 1e3}) {
            SCOPED_TRACE(kink);
            testutil::ClusteredEstimate at = testutil::random_clustered({1, 2, 3}, seed);
            at.u = u;
            const VectorXi group = identity(3);
            GapSettings settings;
            settings.kink_distance = kink;
            const Certificate c =
                duality_gap(level, at.R, at.A, group, 0.7, 0.2, 0.05, settings);
            ASSERT_TRUE(std::isfinite(c.bound));
            if (kink == 1e3) {
                EXPECT_EQ(c.inside_links, 3);
            }
            for (unsigned other = 20; other < 25; ++other) {
                testutil::ClusteredEstimate e = testutil::random_clustered({1, 2, 3}, other);
                const double loss = testutil::brute_force_loss(e.R, e.A, u, problem.S,
                                                               level.W, level.L, 0.7, 0.2, 0.05);
                EXPECT_LE(c.bound, loss + 1e-12);
            }
        }
    }
}

// With a small smoothing of the lasso, the minimiser of the lasso without
// smoothing is within about lasso_eps of the minimum, and its certificate
// shows it: the slopes x / eps of its entries near 0 would turn their
// rounding into a residual 1 / eps times larger, so the bound takes slopes
// that cancel the rest of the gradient. The bound stays below the loss of
// other estimates.
TEST(DualityGap, CertifiesTheLassoMinimumAtASmallSmoothing) {
    const int P = 8;
    const double lasso = 0.3;
    const double eps = 1e-10;
    const Problem problem = problem_on(P, 7, false, lasso);
    const Level level = make_level(problem, identity(P));
    MatrixXd Theta;
    ASSERT_TRUE(lasso_estimate(problem.S, lasso * problem.lasso_weights, Theta));
    int zeros = 0;
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < j; ++i) zeros += Theta(i, j) == 0.0;
    ASSERT_GT(zeros, 0);
    MatrixXd R = Theta;
    R.diagonal().setZero();
    const VectorXd A = Theta.diagonal();
    const Certificate c = duality_gap(level, R, A, identity(P), 0.0, lasso, eps);
    ASSERT_TRUE(std::isfinite(c.gap));
    EXPECT_GE(c.gap, -1e-12 * std::abs(c.loss));
    EXPECT_LE(c.gap, 1e-9 * std::abs(c.loss));
    for (unsigned seed = 30; seed < 35; ++seed) {
        const testutil::ClusteredEstimate e =
            testutil::random_clustered(std::vector<int>(P, 1), seed);
        const double loss = testutil::brute_force_loss(e.R, e.A, identity(P), problem.S, level.W,
                                                       level.L, 0.0, lasso, eps);
        EXPECT_LE(c.bound, loss + 1e-12);
    }
}

// Far beyond the last fusion the one-cluster minimum is the minimum over all
// estimates: its gap at the level of the variables vanishes, with
// multipliers of norm below 1 on the links inside the cluster; at a small
// penalty it is not the minimum, and the multipliers say so.
TEST(DualityGap, OneClusterMinimumIsCertifiedOnlyWhereItIsTheMinimum) {
    for (const bool chain : {false, true}) {
        const int P = 6;
        const Problem problem = problem_on(P, 9, chain);
        const Level variables = make_level(problem, identity(P));
        const VectorXi one = VectorXi::Zero(P);
        MatrixXd R;
        VectorXd A;
        one_cluster_minimum_at_variables(problem.S, R, A);

        const Certificate far = duality_gap(variables, R, A, one, 1e3, 0.0, 0.05);
        EXPECT_NEAR(far.gap, 0.0, 1e-9) << "chain " << chain;
        EXPECT_LT(far.largest_multiplier, 1.0);
        EXPECT_LT(far.violation, 0.0);
        EXPECT_EQ(far.inside_links, chain ? P - 1 : P * (P - 1) / 2);

        const Certificate near = duality_gap(variables, R, A, one, 1e-2, 0.0, 0.05);
        EXPECT_GT(near.gap, 1e-6);
        EXPECT_GT(near.violation, 0.0);
        // The loss is that of the expanded estimate (distances inside are 0).
        const double loss = testutil::brute_force_loss(R, A, identity(P), problem.S,
                                                       variables.W, variables.L, 1e-2, 0.0, 0.05);
        EXPECT_NEAR(near.loss, loss, 1e-10);
    }
}

// Six variables linked among themselves with weights near 0.5, and a
// seventh linked to them only by weights of 1e-5 and 3e-5, join in one
// cluster at a penalty near 1e4, where the multipliers of the strong links
// are tiny: in their least squares the columns of the strong links are five
// orders of magnitude longer than those of the weak ones, and the
// multipliers found leave gaps of 1e-5 to 1e-3. Just past that fusion the
// certificate of the one-cluster minimum (whose gap is 0 there) is within
// the tolerance all the same; below the fusion, where the one-cluster minimum
// is not the minimum, it is not.
TEST(DualityGap, AClusterHeldTogetherByWeakLinksIsCertified) {
    for (const unsigned seed : {2u, 6u, 11u}) {
        const int P = 7;
        Problem problem;
        problem.S = testutil::random_spd(P, seed);
        std::vector<testutil::Link> links;
        for (int b = 1; b < P - 1; ++b)
            for (int a = 0; a < b; ++a) links.push_back({a, b, 0.5 + 0.1 * ((a + b) % 3)});
        links.push_back({P - 2, P - 1, 1e-5});
        links.push_back({0, P - 1, 3e-5});
        problem.weights = testutil::symmetric_weights(P, links);
        problem.lasso_weights = MatrixXd::Ones(P, P);
        const Level variables = make_level(problem, identity(P));
        const VectorXi one = VectorXi::Zero(P);
        MatrixXd R;
        VectorXd A;
        one_cluster_minimum_at_variables(problem.S, R, A);
        // The fusion: the least penalty at which the forces of the links
        // fit their balls.
        GapSettings forces;
        forces.forces = true;
        forces.projection_iterations = 20000;
        double lo = 1.0, hi = 1e9;
        for (int i = 0; i < 24; ++i) {
            const double mid = std::sqrt(lo * hi);
            const Certificate c = duality_gap(variables, R, A, one, mid, 0.0, 0.05, forces);
            (c.gap <= 1e-12 * std::abs(c.loss) ? hi : lo) = mid;
        }
        ASSERT_GT(hi, 1e3) << "seed " << seed;
        const PathSettings settings;
        const PathContext context{problem, settings, {}};
        MatrixXd R1;
        VectorXd A1;
        one_cluster_minimum(problem.S, R1, A1);
        for (const double factor : {1.02, 0.5}) {
            Solution solution{factor * hi, R1, A1, one, 0.0, 0.0, 0.0, 0.0, 0, 0, true, false, {}};
            certify(context, solution);
            const double loss = duality_gap(variables, R, A, one, factor * hi, 0.0, 0.05).loss;
            if (factor > 1) {
                EXPECT_LE(solution.gap, settings.gap_tol * std::abs(loss)) << "seed " << seed;
            } else {
                EXPECT_GT(solution.gap, 1e-6 * std::abs(loss)) << "seed " << seed;
            }
        }
    }
}

// A fusion test needs the violation only against its target: the
// constrained least squares may stop once the violation is known to lie
// below the target, or to 5% of its distance above it. The decision and the
// value then agree with those of iterations run to the end.
TEST(DualityGap, ViolationAgainstATargetDecidesAsTheFullIterationsDo) {
    const int P = 6;
    const Problem problem = problem_on(P, 9);
    const Level variables = make_level(problem, identity(P));
    const VectorXi one = VectorXi::Zero(P);
    MatrixXd R;
    VectorXd A;
    one_cluster_minimum_at_variables(problem.S, R, A);
    for (const double lambda : {1e-2, 3e-2, 1e-1}) {
        GapSettings full;
        full.projection_iterations = 20000;
        const Certificate reference = duality_gap(variables, R, A, one, lambda, 0.0, 0.05, full);
        ASSERT_GT(reference.violation, 0.0) << "lambda " << lambda;
        for (const double factor : {0.5, 0.9, 1.1, 2.0}) {
            GapSettings targeted = full;
            targeted.violation_target = factor * reference.violation;
            const Certificate c = duality_gap(variables, R, A, one, lambda, 0.0, 0.05, targeted);
            EXPECT_EQ(c.violation <= targeted.violation_target,
                      reference.violation <= targeted.violation_target)
                << "lambda " << lambda << ", target " << factor << " x the violation";
            if (c.violation > targeted.violation_target) {
                EXPECT_LE(std::abs(c.violation - reference.violation),
                          0.05 * (c.violation - targeted.violation_target) + 1e-12);
            }
        }
    }
}

}  // namespace
}  // namespace pelivar
