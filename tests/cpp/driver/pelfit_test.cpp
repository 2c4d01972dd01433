#include "driver/pelfit.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "fusion/fusion.h"
#include "fusion/inverse.h"
#include "state/clustered_matrix.h"
#include "state/variables.h"
#include "update/newton_descent.h"
#include "testutil/brute_force_loss.h"
#include "testutil/merge_fixture.h"
#include "testutil/random_state.h"
#include "testutil/weights.h"

// Allocation probe: every operator new of this test program goes through it,
// so a test can count the allocations of a fit, make the n-th one fail, and
// check that everything allocated was released again. Eigen's dense storage
// comes from malloc and is not seen here; the sanitizer build checks it.
namespace {
struct AllocationProbe {
    bool counting = false;
    long long calls = 0;
    long long fail_at = 0;  // 0: never
    long long live = 0;
};
AllocationProbe probe;
}  // namespace

void* operator new(std::size_t size) {
    if (probe.counting && ++probe.calls == probe.fail_at) throw std::bad_alloc();
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (!memory) throw std::bad_alloc();
    ++probe.live;
    return memory;
}

// Kept out of line: the compiler would otherwise see malloc'ed memory handed
// to free through an inlined operator delete and warn of a mismatch.
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    if (!memory) return;
    --probe.live;
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace pelivar {
namespace {

using testutil::Link;

// The 21 inputs of a fit, with settings that converge tightly.
struct Problem {
    std::vector<Link> links;  // each unordered pair once; keys hold both orders
    MatrixXd lasso_weights;
    MatrixXd R;
    VectorXd A;
    VectorXi p;
    VectorXi u;
    MatrixXd S;
    VectorXd lambdas;
    double lasso_lambda = 0.0;
    double lasso_eps = 0.01;
    double fusion_threshold = 1e-6;
    double lambda_scale = 1.0;
    double lasso_scale = 1.0;
    double gss_tol = 1e-8;
    double conv_tol = 1e-12;
    int max_iter = 200;
    bool store_all = false;
    bool use_mask = false;
    MatrixXi mask;
    int passthrough_int = 0;

    int K() const { return static_cast<int>(R.cols()); }
};

PathFit run(const Problem& q, const SweepHook& after_sweep = SweepHook()) {
    const int m = static_cast<int>(q.links.size());
    MatrixXd keys(2, 2 * m);
    VectorXd values(2 * m);
    for (int i = 0; i < m; ++i) {
        keys.col(2 * i) << q.links[i].a, q.links[i].b;
        keys.col(2 * i + 1) << q.links[i].b, q.links[i].a;
        values[2 * i] = values[2 * i + 1] = q.links[i].weight;
    }
    return fit_path(keys, values, q.lasso_weights, q.R, q.A, q.p, q.u, q.S, q.lambdas,
                    q.lasso_lambda, q.lasso_eps, q.fusion_threshold, q.lambda_scale,
                    q.lasso_scale, q.gss_tol, q.conv_tol, q.max_iter, q.store_all, q.use_mask,
                    q.mask, q.passthrough_int, after_sweep);
}

std::vector<Link> all_pairs(int K, double weight) {
    std::vector<Link> links;
    for (int b = 0; b < K; ++b)
        for (int a = 0; a < b; ++a) links.push_back({a, b, weight});
    return links;
}

Problem random_problem(const std::vector<int>& sizes, unsigned seed) {
    const testutil::ClusteredEstimate e = testutil::random_clustered(sizes, seed);
    Problem q;
    q.R = e.R;
    q.A = e.A;
    q.p = e.p;
    q.u = e.u;
    q.S = testutil::random_spd(static_cast<int>(e.u.size()), seed + 1);
    q.links = all_pairs(q.K(), 1.0);
    q.lasso_weights = MatrixXd::Constant(q.K(), q.K(), 1.0);
    return q;
}

// Singletons starting from the identity.
Problem singleton_problem(const MatrixXd& S) {
    const int P = static_cast<int>(S.rows());
    Problem q;
    q.S = S;
    q.R = MatrixXd::Zero(P, P);
    q.A = VectorXd::Ones(P);
    q.p = VectorXi::Ones(P);
    q.u = VectorXi::LinSpaced(P, 0, P - 1);
    q.lasso_weights = MatrixXd::Zero(P, P);
    return q;
}

std::vector<const SolutionNode*> nodes_of(const PathFit& fit) {
    std::vector<const SolutionNode*> nodes;
    for (const SolutionNode* node = fit.solutions.head.get(); node; node = node->next.get())
        nodes.push_back(node);
    return nodes;
}

double smoothed_abs(double x, double eps) {
    return std::abs(x) <= eps ? x * x / (2.0 * eps) + eps / 2.0 : std::abs(x);
}

// The objective at a stored solution, evaluated on the full P x P matrix. The
// weights and lasso weights of a fused clustering are the sums of those of the
// starting clusters that merged.
double direct_loss(const Problem& q, const SolutionNode& s, double lambda) {
    const MatrixXd Theta = compute_Theta(s.R, s.A, s.u);
    const int P = static_cast<int>(Theta.rows());
    double value = q.S.cwiseProduct(Theta).sum();
    const Eigen::LLT<MatrixXd> llt(Theta);
    value -= 2.0 * llt.matrixLLT().diagonal().array().log().sum();

    std::vector<int> merged_into(q.K());
    std::vector<int> member(s.cluster_count);
    for (int i = 0; i < P; ++i) {
        merged_into[q.u[i]] = s.u[i];
        member[s.u[i]] = i;
    }
    const double scaled = lambda * q.lambda_scale;
    if (scaled > 0) {
        for (const Link& link : q.links) {
            const int k = merged_into[link.a];
            const int l = merged_into[link.b];
            if (k == l) continue;
            const int x = member[k];
            const int y = member[l];
            double squared = (Theta(x, x) - Theta(y, y)) * (Theta(x, x) - Theta(y, y));
            for (int i = 0; i < P; ++i) {
                if (i != x && i != y) squared += (Theta(i, x) - Theta(i, y)) * (Theta(i, x) - Theta(i, y));
            }
            value += scaled * link.weight * std::sqrt(squared);
        }
    }
    const double lasso = q.lasso_lambda * q.lasso_scale;
    if (lasso > 0) {
        for (int b = 0; b < q.K(); ++b)
            for (int a = 0; a < q.K(); ++a)
                value += lasso * q.lasso_weights(a, b) *
                         smoothed_abs(s.R(merged_into[a], merged_into[b]), q.lasso_eps);
    }
    return value;
}

// A sweep only takes steps that lower the loss, so without fusions a record
// can only rise by rounding.
void expect_non_increasing(const PathFit& fit) {
    for (const VectorXd& record : fit.loss_records)
        for (Eigen::Index s = 1; s < record.size(); ++s)
            EXPECT_LE(record[s], record[s - 1] + 1e-12 * std::abs(record[s - 1])) << "sweep " << s;
}

TEST(FitPath, MaxIterZeroRecordsTheStartingLossOfEveryPoint) {
    Problem q = random_problem({2, 1, 3}, 11);
    q.lambdas = (VectorXd(3) << 0.0, 0.5, 2.0).finished();
    q.lambda_scale = 2.0;
    q.lasso_lambda = 0.3;
    q.lasso_scale = 0.5;
    q.max_iter = 0;
    q.store_all = true;
    const PathFit fit = run(q);

    ASSERT_EQ(fit.loss_records.size(), 3u);
    ASSERT_EQ(fit.solutions.count, 3);
    const std::vector<const SolutionNode*> nodes = nodes_of(fit);
    for (int i = 0; i < 3; ++i) {
        const SolutionNode& s = *nodes[i];
        EXPECT_EQ(s.R, q.R);
        EXPECT_EQ(s.A, q.A);
        EXPECT_EQ(s.u, q.u);
        EXPECT_EQ(s.lambda, q.lambdas[i]);
        ASSERT_EQ(fit.loss_records[i].size(), 1);
        EXPECT_EQ(s.loss, fit.loss_records[i][0]);
        EXPECT_NEAR(s.loss, direct_loss(q, s, q.lambdas[i]), 1e-10 * std::abs(s.loss));
    }
}

class EntryTest : public ::testing::TestWithParam<double> {};

TEST_P(EntryTest, AFailingEntryTestRunsNoSweep) {
    Problem q = random_problem({2, 2, 1}, 5);
    q.lambdas = (VectorXd(2) << 0.0, 0.3).finished();
    q.conv_tol = GetParam();
    const PathFit fit = run(q);
    ASSERT_EQ(fit.solutions.count, 1);
    for (const VectorXd& record : fit.loss_records) {
        ASSERT_EQ(record.size(), 1);
        // With L0 > 0 the entry quotient (L0 + 1) / (2 L0 + 1) lies in (0.5, 1).
        ASSERT_GT(record[0], 0.0);
    }
    EXPECT_EQ(fit.solutions.head->R, q.R);
    EXPECT_EQ(fit.solutions.head->A, q.A);
}

INSTANTIATE_TEST_SUITE_P(ToleranceAtOrAboveOne, EntryTest,
                         ::testing::Values(1.0, 3.0, std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()));

TEST(FitPath, ATolerancePassingTheEntryTestSweeps) {
    Problem q = random_problem({2, 2, 1}, 5);
    q.lambdas = VectorXd::Constant(1, 0.0);
    q.conv_tol = 0.4;
    const PathFit fit = run(q);
    EXPECT_GE(fit.loss_records[0].size(), 2);
    EXPECT_LT(fit.solutions.head->loss, fit.loss_records[0][0]);
}

class SweepLimit : public ::testing::TestWithParam<int> {};

// A tolerance of minus infinity never ends the sweeps by itself.
TEST_P(SweepLimit, EveryPointRunsExactlyMaxIterSweeps) {
    Problem q = random_problem({1, 3, 2}, 21);
    q.lambdas = (VectorXd(3) << 0.2, 0.0, 0.1).finished();
    q.fusion_threshold = -1.0;
    q.conv_tol = -std::numeric_limits<double>::infinity();
    q.max_iter = GetParam();
    q.store_all = true;
    const PathFit fit = run(q);
    const std::vector<const SolutionNode*> nodes = nodes_of(fit);
    ASSERT_EQ(nodes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(fit.loss_records[i].size(), q.max_iter + 1);
        EXPECT_EQ(nodes[i]->loss, fit.loss_records[i][q.max_iter]);
    }
    expect_non_increasing(fit);
}

INSTANTIATE_TEST_SUITE_P(Limits, SweepLimit, ::testing::Values(1, 2, 7));

TEST(FitPath, StorageFollowsStoreAllWhenNoClusterFuses) {
    Problem q = random_problem({3, 1, 2, 2}, 3);
    q.lambdas = (VectorXd(4) << 0.0, 0.05, 0.1, 0.2).finished();
    q.lasso_lambda = 0.2;
    q.lasso_scale = 0.5;
    q.fusion_threshold = -1.0;

    const PathFit one = run(q);
    EXPECT_EQ(one.solutions.count, 1);
    EXPECT_EQ(one.loss_records.size(), 4u);
    EXPECT_EQ(one.solutions.head->lambda, 0.0);
    expect_non_increasing(one);

    q.store_all = true;
    const PathFit every = run(q);
    const std::vector<const SolutionNode*> nodes = nodes_of(every);
    ASSERT_EQ(nodes.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(nodes[i]->lambda, q.lambdas[i]);
        EXPECT_EQ(nodes[i]->cluster_count, 4);
        EXPECT_EQ(nodes[i]->loss, every.loss_records[i][every.loss_records[i].size() - 1]);
        EXPECT_NEAR(nodes[i]->loss, direct_loss(q, *nodes[i], q.lambdas[i]),
                    1e-9 * std::abs(nodes[i]->loss));
    }
    // The first point is fitted alike either way.
    EXPECT_EQ(every.solutions.head->R, one.solutions.head->R);
    expect_non_increasing(every);
}

// The path is walked in the given order, each point starting from the state
// the previous one left: fitting the second point alone from the first
// point's solution gives the second solution.
TEST(FitPath, AnUnsortedPathWarmStartsInTheGivenOrder) {
    Problem q = random_problem({2, 3, 1}, 8);
    q.lambdas = (VectorXd(3) << 0.4, 0.0, 0.15).finished();
    q.lambda_scale = 0.5;
    q.fusion_threshold = -1.0;
    q.store_all = true;
    const PathFit path = run(q);
    const std::vector<const SolutionNode*> nodes = nodes_of(path);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]->lambda, 0.4);
    EXPECT_EQ(nodes[1]->lambda, 0.0);
    EXPECT_EQ(nodes[2]->lambda, 0.15);

    for (int i = 1; i < 3; ++i) {
        Problem step = q;
        step.R = nodes[i - 1]->R;
        step.A = nodes[i - 1]->A;
        step.lambdas = VectorXd::Constant(1, q.lambdas[i]);
        const PathFit alone = run(step);
        // Only the distances differ in rounding (recomputed against updated).
        // The sweeps end where rounding hides the loss's decrease, and a
        // minimum fixes its parameters through the loss only to about the
        // square root of the machine precision.
        EXPECT_TRUE(alone.solutions.head->R.isApprox(nodes[i]->R, 1e-7)) << "point " << i;
        EXPECT_TRUE(alone.solutions.head->A.isApprox(nodes[i]->A, 1e-7)) << "point " << i;
        EXPECT_NEAR(alone.loss_records[0][0], path.loss_records[i][0],
                    1e-10 * std::abs(path.loss_records[i][0]));
    }
    expect_non_increasing(path);
}

TEST(FitPath, SingletonsAtLambdaZeroReachTheInverseOfS) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const MatrixXd S = testutil::random_spd(7, seed);
        Problem q = singleton_problem(S);
        q.links = all_pairs(7, 1.0);  // present but switched off at lambda 0
        q.lambdas = VectorXd::Zero(1);
        q.conv_tol = 0.0;
        q.max_iter = 500;
        const PathFit fit = run(q);
        const SolutionNode& s = *fit.solutions.head;
        ASSERT_EQ(s.cluster_count, 7);
        const MatrixXd Theta = compute_Theta(s.R, s.A, s.u);
        const MatrixXd expected = S.inverse();
        // conv_tol 0 sweeps until rounding hides the loss's decrease; the
        // loss fixes the parameters at its minimum only to about the square
        // root of the machine precision.
        EXPECT_LT((Theta - expected).cwiseAbs().maxCoeff(), 1e-7 * expected.cwiseAbs().maxCoeff())
            << "seed " << seed;
        expect_non_increasing(fit);
    }
}

// Two identical linked clusters lie at distance 0, at or below any
// non-negative threshold, yet fuse only at a positive scaled penalty.
TEST(FitPath, OnlyAPositivePenaltyFuses) {
    Problem q;
    q.R = MatrixXd::Constant(2, 2, 0.1);
    q.A = VectorXd::Constant(2, 1.0);
    q.p = VectorXi::Constant(2, 2);
    q.u = (VectorXi(4) << 0, 1, 1, 0).finished();
    q.S = testutil::random_spd(4, 4);
    q.links = {{0, 1, 1.0}};
    q.lasso_weights = MatrixXd::Zero(2, 2);
    q.fusion_threshold = 0.0;
    q.max_iter = 0;  // no sweep: nothing fuses, whatever the penalty
    q.store_all = true;

    struct Case {
        double lambda;
        double scale;
        int max_iter;
        int clusters;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{0.0, 1.0, 5, 2}, Case{-1.0, 1.0, 5, 2}, Case{nan, 1.0, 5, 2},
                          Case{1.0, -1.0, 5, 2}, Case{1.0, 0.0, 5, 2}, Case{1.0, 1.0, 0, 2},
                          Case{1e-12, 1.0, 5, 1}, Case{-1.0, -1.0, 5, 1}}) {
        q.lambdas = VectorXd::Constant(1, c.lambda);
        q.lambda_scale = c.scale;
        q.max_iter = c.max_iter;
        const PathFit fit = run(q);
        EXPECT_EQ(fit.solutions.tail->cluster_count, c.clusters)
            << "lambda " << c.lambda << " scale " << c.scale << " max_iter " << c.max_iter;
        if (c.clusters == 1) {
            EXPECT_EQ(fit.solutions.tail->u, VectorXi::Zero(4));
        }
    }
}

// Cluster 0 is stepped close to cluster 2, so the fusion happens when the
// sweep reaches cluster 2, with a partner below it: the merged cluster moves
// down to index 1 and is updated next, in the same sweep.
TEST(FitPath, AFusionWithAnEarlierClusterUpdatesTheMergedClusterNext) {
    Problem q = random_problem({2, 1, 2}, 2);
    q.S = testutil::random_spd(5, 3);
    q.links = {{0, 2, 1.0}};
    q.lasso_weights = MatrixXd::Zero(3, 3);
    q.lambdas = VectorXd::Constant(1, 10.0);
    q.fusion_threshold = 0.05;
    q.max_iter = 1;
    q.conv_tol = 0.0;
    const PathFit fit = run(q);

    // The same sweep, step by step, with freshly computed inverses.
    SparseMatrixXd W = testutil::symmetric_weights(3, q.links);
    MatrixXd L = q.lasso_weights;
    Variables v(q.R, q.A, W, q.p, q.u);
    const auto newton = [&](int k) {
        Newton_descent(v, compute_R_star0_inv(v, k), q.S, W, L, 10.0, 0.0, q.lasso_eps, k,
                       q.gss_tol, false, q.mask, 0);
    };
    ASSERT_EQ(fusion_check(v, q.fusion_threshold, 0), -1);
    newton(0);
    newton(1);
    ASSERT_EQ(fusion_check(v, q.fusion_threshold, 2), 0);
    fuse_clusters(v, W, L, 2, 0);
    newton(1);

    const SolutionNode& s = *fit.solutions.head;
    ASSERT_EQ(s.cluster_count, 2);
    EXPECT_EQ(s.u, v.u);
    EXPECT_TRUE(s.R.isApprox(v.R, 1e-10));
    EXPECT_TRUE(s.A.isApprox(v.A, 1e-10));
}

// Theta0 with three blocks of variables that share their entries, S its
// inverse. Singletons fitted at lambda 0 find Theta0, the first positive
// penalty fuses every block, and a growing penalty then merges the blocks.
TEST(FitPath, BlockDataFuseIntoTheirBlocksAndEndInOne) {
    const VectorXi block = (VectorXi(9) << 0, 1, 2, 0, 1, 2, 0, 2, 2).finished();
    MatrixXd R_block(3, 3);
    R_block << 0.6, 0.2, -0.1,
               0.2, 0.8, 0.1,
              -0.1, 0.1, 0.5;
    const VectorXd A_block = (VectorXd(3) << 2.0, 2.5, 3.0).finished();
    const MatrixXd Theta0 = compute_Theta(R_block, A_block, block);
    ASSERT_EQ(Theta0.llt().info(), Eigen::Success);

    Problem q = singleton_problem(Theta0.inverse());
    q.links = all_pairs(9, 1.0);
    q.fusion_threshold = 1e-4;
    q.lambdas = (VectorXd(10) << 0.0, 0.01, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 300.0)
                    .finished();
    const PathFit fit = run(q);
    const std::vector<const SolutionNode*> nodes = nodes_of(fit);
    ASSERT_GE(nodes.size(), 3u);

    EXPECT_EQ(nodes[0]->cluster_count, 9);
    EXPECT_EQ(nodes[1]->cluster_count, 3);
    EXPECT_EQ(nodes[1]->lambda, 0.01);
    // The same partition, whatever the labels.
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            EXPECT_EQ(nodes[1]->u[i] == nodes[1]->u[j], block[i] == block[j]) << i << ", " << j;
    EXPECT_EQ(nodes.back()->cluster_count, 1);

    for (size_t j = 0; j < nodes.size(); ++j) {
        const SolutionNode& s = *nodes[j];
        if (j > 0) {
            EXPECT_LT(s.cluster_count, nodes[j - 1]->cluster_count);
        }
        EXPECT_EQ(s.R.rows(), s.cluster_count);
        EXPECT_EQ(s.A.size(), s.cluster_count);
        VectorXi sizes = VectorXi::Zero(s.cluster_count);
        for (int i = 0; i < 9; ++i) {
            ASSERT_GE(s.u[i], 0);
            ASSERT_LT(s.u[i], s.cluster_count);
            ++sizes[s.u[i]];
        }
        EXPECT_GT(sizes.minCoeff(), 0);
        EXPECT_NEAR(s.loss, direct_loss(q, s, s.lambda), 1e-9 * std::abs(s.loss)) << "solution " << j;
    }
}

// Every allocation of the fit, made to fail in turn, must surface as
// std::bad_alloc and leave nothing allocated behind.
TEST(FitPath, AFailedAllocationAnywhereLeaksNothing) {
    Problem q = random_problem({2, 1, 2, 1}, 17);
    q.lambdas = (VectorXd(3) << 0.0, 0.5, 5.0).finished();
    q.fusion_threshold = 0.05;
    q.lasso_lambda = 0.1;
    q.max_iter = 4;
    q.store_all = true;

    const long long live_before = probe.live;
    probe.calls = 0;
    probe.fail_at = 0;
    probe.counting = true;
    int clusters_left;
    {
        const PathFit fit = run(q);
        clusters_left = fit.solutions.tail->cluster_count;
    }
    probe.counting = false;
    const long long total = probe.calls;
    ASSERT_EQ(probe.live, live_before);
    ASSERT_GT(total, 0);
    // The fixture fuses, so the failures also hit the fusion's allocations.
    ASSERT_LT(clusters_left, 4);

    const long long stride = total > 3000 ? total / 3000 : 1;
    for (long long at = 1; at <= total; at += stride) {
        const long long live = probe.live;
        bool threw = false;
        probe.calls = 0;
        probe.fail_at = at;
        probe.counting = true;
        try {
            const PathFit fit = run(q);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        probe.counting = false;
        probe.fail_at = 0;
        EXPECT_TRUE(threw) << "allocation " << at << " of " << total;
        EXPECT_EQ(probe.live, live) << "allocation " << at << " of " << total;
    }
}

// The fixture whose fusion of clusters 0 and 1 leaves the positive definite
// matrices, at a threshold that fuses them at once.
Problem unsafe_fusion(const MatrixXd& S) {
    const testutil::MergeFixture f = testutil::unsafe_merge();
    Problem q;
    q.links = {{0, 1, 1.0}};
    q.lasso_weights = MatrixXd::Zero(3, 3);
    q.R = f.R;
    q.A = f.A;
    q.p = f.p;
    q.u = f.u;
    q.S = S;
    q.lambdas = VectorXd::Constant(1, 0.1);
    q.fusion_threshold = 2.0;
    q.max_iter = 5;
    q.mask = MatrixXi::Ones(3, 3);
    return q;
}

double smallest_eigenvalue(const SolutionNode& s) {
    const MatrixXd Theta = testutil::expand_theta(s.R, s.A, s.u);
    return Eigen::SelfAdjointEigenSolver<MatrixXd>(Theta, Eigen::EigenvaluesOnly)
        .eigenvalues()
        .minCoeff();
}

TEST(FitPath, AFusionOutsideThePositiveDefiniteMatricesIsRepaired) {
    const PathFit fit = run(unsafe_fusion(MatrixXd::Identity(5, 5)));
    const SolutionNode& s = *fit.solutions.tail;
    EXPECT_LT(s.cluster_count, 3);
    EXPECT_TRUE(std::isfinite(s.loss));
    EXPECT_GT(smallest_eigenvalue(s), 0.0);
    EXPECT_TRUE(fit.loss_records[0].allFinite());
}

TEST(FitPath, TheSweepHookRunsAfterEverySweep) {
    Problem q = random_problem({2, 1, 2, 1}, 17);
    q.lambdas = (VectorXd(3) << 0.0, 0.5, 5.0).finished();
    q.fusion_threshold = 0.05;
    int calls = 0;
    const PathFit fit = run(q, [&calls] { ++calls; });
    long long sweeps = 0;
    for (const VectorXd& record : fit.loss_records) sweeps += record.size() - 1;
    EXPECT_GT(sweeps, 3);
    EXPECT_EQ(calls, sweeps);
}

// What an interrupt from the user does: the hook throws in the middle of the
// path. The exception leaves the fit, and everything the fit held is released
// (the operator new probe here; AddressSanitizer's leak check in the
// sanitizer build).
TEST(FitPath, AnExceptionFromTheSweepHookLeavesTheFitAndLeaksNothing) {
    Problem q = random_problem({2, 1, 2, 1}, 17);
    q.lambdas = (VectorXd(3) << 0.0, 0.5, 5.0).finished();
    q.fusion_threshold = 0.05;
    struct Interrupted {};
    for (int stop_at : {1, 2, 5}) {
        const long long live = probe.live;
        int calls = 0;
        probe.counting = true;
        EXPECT_THROW(run(q,
                         [&] {
                             if (++calls == stop_at) throw Interrupted{};
                         }),
                     Interrupted);
        probe.counting = false;
        EXPECT_EQ(calls, stop_at);
        EXPECT_EQ(probe.live, live);
    }
}

}  // namespace
}  // namespace pelivar
