#include "update/step_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "objective/gradient.h"
#include "objective/hessian.h"
#include "state/clustered_matrix.h"
#include "testutil/brute_force_loss.h"
#include "testutil/objective_problem.h"
#include "testutil/loss_constants.h"
#include "testutil/random_state.h"

namespace pelivar {
namespace {

using testutil::dropped_inverse;
using testutil::partial_loss_constants;
using testutil::random_problem;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double rho = 0.6180339887498949;

// Admissibility of cluster k moved by t * d, computed afresh from the moved
// state: the smaller of the Schur complement of cluster k in the scaled
// R_star (by a new LU of the rest) and A[k] - R[k, k]. Both must be positive.
double admissibility(const Variables& state, const VectorXd& d, int k, double t) {
    const auto [R, A] = update_RA(state.R, state.A, t * d, k);
    const int K = static_cast<int>(R.cols());
    MatrixXd R_star = R;
    for (int i = 0; i < K; ++i) R_star(i, i) = R(i, i) + (A[i] - R(i, i)) / state.p[i];
    double schur = R_star(k, k);
    if (K > 1) {
        const VectorXd r = drop_variable(VectorXd(R_star.col(k)), k);
        schur -= r.dot(dropped_inverse(R_star, k) * r);
    }
    schur *= state.p[k];
    return std::min(schur, A[k] - R(k, k));
}

double smallest_eigenvalue(const Variables& state, const VectorXd& d, int k, double t) {
    const auto [R, A] = update_RA(state.R, state.A, t * d, k);
    const MatrixXd Theta = testutil::expand_theta(R, A, state.u);
    return Eigen::SelfAdjointEigenSolver<MatrixXd>(Theta, Eigen::EigenvaluesOnly)
        .eigenvalues()
        .minCoeff();
}

// An end of the interval returned by max_step_size is either a cap (+-10,
// less the margin) or sits 1e-12 inside a root of the admissibility: feasible
// there, infeasible a little further out.
void expect_tight_end(const Variables& state, const VectorXd& d, int k, double end,
                      double outward) {
    if (std::abs(end) == 10.0 - 1e-12) return;
    const double step = 1e-6 * std::max(1.0, std::abs(end));
    const double at_end = admissibility(state, d, k, end);
    EXPECT_GE(at_end, -1e-12) << "end " << end;
    EXPECT_LE(at_end, 1e-9) << "end " << end;
    EXPECT_LT(admissibility(state, d, k, end + outward * step), 0.0) << "end " << end;
    EXPECT_GT(admissibility(state, d, k, end - outward * step), 0.0) << "end " << end;
}

struct RandomDirectionCase {
    std::vector<int> sizes;
    int k;
    unsigned seed;
};

void PrintTo(const RandomDirectionCase& c, std::ostream* os) {
    *os << "K = " << c.sizes.size() << ", k = " << c.k << ", seed " << c.seed;
}

class MaxStepSizeRandom : public ::testing::TestWithParam<RandomDirectionCase> {};

TEST_P(MaxStepSizeRandom, EndsAreRootsOfTheMovedState) {
    const RandomDirectionCase& c = GetParam();
    const auto problem = random_problem(c.sizes, c.seed);
    const Variables& state = problem.state;
    const int K = static_cast<int>(c.sizes.size());
    std::mt19937 rng(c.seed + 10);
    std::normal_distribution<double> normal;
    VectorXd d(K + 1);
    for (int i = 0; i <= K; ++i) d[i] = normal(rng);

    const auto [lower, upper] = max_step_size(state, dropped_inverse(state.R_star, c.k), d, c.k);
    ASSERT_LT(lower, 0.0);
    ASSERT_GT(upper, 0.0);
    expect_tight_end(state, d, c.k, upper, +1.0);
    expect_tight_end(state, d, c.k, lower, -1.0);
    for (double t : {lower * 0.999, 0.5 * lower, 0.5 * upper, upper * 0.999})
        EXPECT_GT(admissibility(state, d, c.k, t), 0.0) << "t " << t;

    // With the other clusters fixed, admissible means Theta positive definite
    // (a singleton's A[k] - R[k, k] is no eigenvalue, so only for p[k] >= 2).
    if (c.sizes[c.k] >= 2) {
        EXPECT_GT(smallest_eigenvalue(state, d, c.k, 0.5 * upper), 0.0);
        EXPECT_LT(smallest_eigenvalue(state, d, c.k, upper + 1e-6 * std::max(1.0, upper)), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, MaxStepSizeRandom,
    ::testing::Values(RandomDirectionCase{{3, 2, 4}, 0, 1u}, RandomDirectionCase{{3, 2, 4}, 1, 2u},
                      RandomDirectionCase{{3, 2, 4}, 2, 3u}, RandomDirectionCase{{1, 3}, 0, 4u},
                      RandomDirectionCase{{2, 1, 2}, 1, 5u},
                      RandomDirectionCase{{5, 5, 5, 5, 5, 5}, 3, 6u},
                      RandomDirectionCase{{2, 2}, 1, 7u}));

// A direction that leaves the off-diagonal entries of row k alone makes the
// Schur complement linear in t; its root still bounds the step, so the
// cluster can move along A[k] and R[k, k] (a clamped quadratic divisor would
// put the upper end at 0 whenever c(t) falls).
struct LinearCase {
    double dA;
    double dK;
};

void PrintTo(const LinearCase& c, std::ostream* os) { *os << "dA = " << c.dA << ", dK = " << c.dK; }

class MaxStepSizeLinear : public ::testing::TestWithParam<LinearCase> {};

TEST_P(MaxStepSizeLinear, RootOfLinearSchurComplement) {
    const auto problem = random_problem({3, 2, 4}, 11u);
    const Variables& state = problem.state;
    const int k = 1;
    VectorXd d = VectorXd::Zero(4);
    d[0] = GetParam().dA;
    d[1 + k] = GetParam().dK;

    const auto [lower, upper] = max_step_size(state, dropped_inverse(state.R_star, k), d, k);
    EXPECT_GT(upper, 0.5);
    EXPECT_LT(lower, -0.5);
    expect_tight_end(state, d, k, upper, +1.0);
    expect_tight_end(state, d, k, lower, -1.0);
}

INSTANTIATE_TEST_SUITE_P(Directions, MaxStepSizeLinear,
                         ::testing::Values(LinearCase{-1.0, 0.0}, LinearCase{1.0, 0.0},
                                           LinearCase{-1.0, 0.5}, LinearCase{0.2, -0.3},
                                           LinearCase{-0.01, -0.01}));

TEST(MaxStepSize, LinearCapAtTen) {
    const auto problem = random_problem({3, 2, 4}, 11u);
    VectorXd d = VectorXd::Zero(4);
    d[0] = 1.0;  // c(t) and A[k] - R[k, k] both grow: no root above 0.
    const auto bounds = max_step_size(problem.state, dropped_inverse(problem.state.R_star, 1), d, 1);
    EXPECT_EQ(bounds.second, 10.0 - 1e-12);
}

// One cluster: c(t) = c0 - h * t with c0 = (p - 1) * R + A and
// h = -((p - 1) * dK + dA), capped at +-10, then the diagonal bound, then the
// margins.
struct OneClusterCase {
    int p;
    double R;
    double A;
    double dA;
    double dK;
    double lower;  // before margins
    double upper;  // before margins; a negative end becomes 0 after them
};

void PrintTo(const OneClusterCase& c, std::ostream* os) {
    *os << "p = " << c.p << ", R = " << c.R << ", A = " << c.A << ", dA = " << c.dA
        << ", dK = " << c.dK;
}

class MaxStepSizeOneCluster : public ::testing::TestWithParam<OneClusterCase> {};

TEST_P(MaxStepSizeOneCluster, HandComputedInterval) {
    const OneClusterCase& c = GetParam();
    const Variables state(MatrixXd::Constant(1, 1, c.R), VectorXd::Constant(1, c.A),
                          SparseMatrixXd(1, 1), VectorXi::Constant(1, c.p),
                          VectorXi::Zero(c.p));
    VectorXd d(2);
    d << c.dA, c.dK;
    const auto [lower, upper] = max_step_size(state, MatrixXd(0, 0), d, 0);
    // The margin is 1e-12, relative to an end of magnitude below 1.
    auto inside = [](double end) { return 1e-12 * std::min(1.0, std::abs(end)); };
    EXPECT_NEAR(lower, c.lower + inside(c.lower), 1e-14);
    EXPECT_NEAR(upper, std::max(0.0, c.upper - inside(c.upper)), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaxStepSizeOneCluster,
    ::testing::Values(
        // h = 0.8: root 1.4 / 0.8 = 1.75, cut by the diagonal 0.8 / 1.1.
        OneClusterCase{3, 0.2, 1.0, -1.0, 0.1, -10.0, 0.8 / 1.1},
        // h = 0.15: root 1.4 / 0.15 below the cap; dK = dA adds no bound.
        OneClusterCase{3, 0.2, 1.0, -0.05, -0.05, -10.0, 1.4 / 0.15},
        // h = 0.03: root beyond the cap.
        OneClusterCase{3, 0.2, 1.0, -0.01, -0.01, -10.0, 10.0},
        // h = 0: (-10, 10) cut only by the diagonal 0.8 / 0.3.
        OneClusterCase{3, 0.2, 1.0, -0.2, 0.1, -10.0, 0.8 / 0.3},
        // h = -1: lower root -1.4, raised by the diagonal to -0.8.
        OneClusterCase{3, 0.2, 1.0, 1.0, 0.0, -0.8, 10.0},
        // Singleton: c(t) = A + t * dA; the diagonal bound still applies.
        OneClusterCase{1, 0.5, 1.0, -0.5, 0.7, -10.0, 0.5 / 1.2},
        // Singleton with A < R: the diagonal bound is negative, upper end 0.
        OneClusterCase{1, 5.0, 1.0, -0.5, 0.7, -10.0, -4.0 / 1.2}));

// A problem whose partial loss falls all along d = (1, 0, ...): S is tiny and
// raising A[k] only raises log det Theta. With lambda = 0 nothing else moves.
struct FallingProblem {
    testutil::ObjectiveProblem problem;
    MatrixXd B;
    PartialLossConstants constants;
    VectorXd d;
    int k;
};

FallingProblem falling_problem() {
    const int k = 1;
    auto problem = random_problem({2, 3, 2}, 21u);
    problem.S = 1e-3 * MatrixXd::Identity(problem.S.rows(), problem.S.cols());
    MatrixXd B = dropped_inverse(problem.state.R_star, k);
    PartialLossConstants constants = partial_loss_constants(problem.state, problem.S, k);
    VectorXd d = VectorXd::Zero(4);
    d[0] = 1.0;
    return {problem, B, constants, d, k};
}

double search(const FallingProblem& f, const VectorXd& d, double lambda, double lower,
              double upper, double gss_tol) {
    const auto& p = f.problem;
    return step_size_gss(p.state, f.constants, f.B, p.S, p.W, p.L, d, lambda, 0.0, 1e-3, f.k,
                         lower, upper, gss_tol);
}

// On a loss that falls over the whole bracket every iteration keeps the
// right part, so the result is upper - len * rho^(n + 1) / 2 and shows the
// iteration count n.
struct IterationCase {
    double lower;
    double upper;
    double gss_tol;
    int n;
};

void PrintTo(const IterationCase& c, std::ostream* os) {
    *os << "[" << c.lower << ", " << c.upper << "], gss_tol = " << c.gss_tol;
}

class GoldenSectionIterations : public ::testing::TestWithParam<IterationCase> {};

TEST_P(GoldenSectionIterations, CountShowsInTheResult) {
    const IterationCase& c = GetParam();
    const FallingProblem f = falling_problem();
    const double t = search(f, f.d, 0.0, c.lower, c.upper, c.gss_tol);
    const double len = c.upper - c.lower;
    EXPECT_NEAR(t, c.upper - len * std::pow(rho, c.n + 1) / 2, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoldenSectionIterations,
    ::testing::Values(IterationCase{0.0, 2.0, 1e-4, 21},  // n + 4 = 25 evaluations
                      IterationCase{0.0, 2.0, 2.0, 2},    // gss_tol >= len
                      IterationCase{0.0, 2.0, 0.0, 2},    // log(0): no finite count
                      IterationCase{0.0, 2.0, -1.0, 2},   // log of a negative number
                      IterationCase{0.5, 1.5, 1e-6, 29}));

TEST(StepSizeGss, EmptyIntervalEvaluatesNothing) {
    // Constants and inverse of the wrong size: any loss evaluation would trip
    // Eigen's size checks.
    const auto problem = random_problem({2, 3, 2}, 31u);
    const PartialLossConstants empty{SparseMatrixXd(0, 0), VectorXd(0), 0.0, 0.0};
    const VectorXd d = VectorXd::Ones(4);
    for (const auto& [lower, upper] : {std::pair{0.0, 0.0}, std::pair{1.0, 0.5}}) {
        EXPECT_EQ(step_size_gss(problem.state, empty, MatrixXd(0, 0), problem.S, problem.W,
                                problem.L, d, 1.0, 1.0, 1e-3, 1, lower, upper, 1e-4),
                  0.0);
    }
}

// Along -gradient the loss is convex in t: the search must end at least as
// low as the best point of a fine grid, by the full brute-force loss. Along
// +gradient no point lowers the loss and the result is exactly 0.
class StepSizeGssDirections : public ::testing::TestWithParam<unsigned> {};

TEST_P(StepSizeGssDirections, FindsMinimumOrRefuses) {
    const unsigned seed = GetParam();
    const std::vector<int> sizes{2, 3, 1, 2};
    const int k = static_cast<int>(seed % sizes.size());
    const auto p = random_problem(sizes, seed);
    const double lambda = 0.3, lasso_lambda = 0.1, eps = 1e-2;
    const MatrixXd B = dropped_inverse(p.state.R_star, k);
    const PartialLossConstants constants = partial_loss_constants(p.state, p.S, k);
    const VectorXd g = gradient(p.state, B, p.S, p.W, p.L, lambda, lasso_lambda, eps, k);

    auto full_loss = [&](const VectorXd& d, double t) {
        const auto [R, A] = update_RA(p.state.R, p.state.A, t * d, k);
        return testutil::brute_force_loss(R, A, p.state.u, p.S, p.W, p.L, lambda, lasso_lambda,
                                          eps);
    };

    const VectorXd down = -g;
    const double upper = std::min(max_step_size(p.state, B, down, k).second, 2.0);
    const double t = step_size_gss(p.state, constants, B, p.S, p.W, p.L, down, lambda,
                                   lasso_lambda, eps, k, 0.0, upper, 1e-7);
    ASSERT_GT(t, 0.0);
    double best_on_grid = full_loss(down, 0.0);
    for (int i = 1; i <= 2000; ++i)
        best_on_grid = std::min(best_on_grid, full_loss(down, upper * i / 2000.0));
    EXPECT_LE(full_loss(down, t), best_on_grid + 1e-10 * (1.0 + std::abs(best_on_grid)));

    const VectorXd up = g;
    const double upper_up = std::min(max_step_size(p.state, B, up, k).second, 2.0);
    EXPECT_EQ(step_size_gss(p.state, constants, B, p.S, p.W, p.L, up, lambda, lasso_lambda, eps,
                            k, 0.0, upper_up, 1e-7),
              0.0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StepSizeGssDirections, ::testing::Values(41u, 42u, 43u, 44u));

TEST(StepSizeGss, NanAtChosenPointRefusesTheStep) {
    const FallingProblem f = falling_problem();
    // A direction that is not a number: every trial loss is NaN.
    EXPECT_EQ(search(f, VectorXd::Constant(4, nan), 0.0, 0.0, 2.0, 1e-4), 0.0);

    // Lowering A[k] far past A[k] - R[k, k] = 0: every trial point beyond it
    // is NaN and drives the bracket to the far end, where the loss is NaN.
    const Variables& state = f.problem.state;
    const double gap = state.A[f.k] - state.R(f.k, f.k);
    EXPECT_EQ(search(f, -f.d, 0.0, 0.0, 4.0 * gap, 1e-4), 0.0);
}

TEST(StepSizeGss, NanAtStartDoesNotBlockTheStep) {
    // A[k] below R[k, k] for a cluster of three: the loss at t = 0 is NaN,
    // raising A[k] makes it a number again.
    FallingProblem f = falling_problem();
    Variables& state = f.problem.state;
    VectorXd lift = VectorXd::Zero(4);
    lift[0] = state.R(f.k, f.k) - state.A[f.k] - 0.05;
    state.update_cluster(lift, partial_loss_constants(state, f.problem.S, f.k).D2_without_k,
                         f.k);
    f.B = dropped_inverse(state.R_star, f.k);
    f.constants = partial_loss_constants(state, f.problem.S, f.k);
    ASSERT_LT(state.A[f.k] - state.R(f.k, f.k), 0.0);

    const double t = search(f, f.d, 0.0, 0.0, 2.0, 1e-4);
    EXPECT_NEAR(t, 2.0 - 2.0 * std::pow(rho, 22) / 2, 1e-12);
}

}  // namespace
}  // namespace pelivar

namespace pelivar {
namespace {

// The Newton direction of cluster k, and the step interval the cluster
// update searches, [0, min(upper end, 2)].
struct NewtonLine {
    VectorXd d;
    double upper;
};

NewtonLine newton_line(const testutil::ObjectiveProblem& p, const MatrixXd& B, int k,
                       double lambda) {
    const VectorXd g = gradient(p.state, B, p.S, p.W, p.L, lambda, 0.0, 1e-3, k);
    const MatrixXd H = hessian(p.state, B, p.S, p.W, p.L, lambda, 0.0, 1e-3, k);
    const VectorXd d = -H.colPivHouseholderQr().solve(g);
    return {d, std::min(max_step_size(p.state, B, d, k).second, 2.0)};
}

// Two clusters pulled together by a penalty far beyond their fusion: the
// penalty has no curvature along the line that closes their distance, so the
// Newton step overshoots the kink at the fused point by orders of magnitude,
// and a search to an absolute tolerance on [0, upper] never resolves it.
TEST(StepSizeSearch, ResolvesTheKinkThatTheSearchOverTheWholeIntervalMisses) {
    const int k = 0;
    auto p = random_problem({2, 3}, 5u);
    const MatrixXd B = dropped_inverse(p.state.R_star, k);
    const double lambda = 1e6;
    const PartialLossConstants constants = partial_loss_constants(p.state, p.S, k);
    const NewtonLine line = newton_line(p, B, k, lambda);
    ASSERT_GT(line.upper, 0.0);

    EXPECT_EQ(step_size_gss(p.state, constants, B, p.S, p.W, p.L, line.d, lambda, 0.0, 1e-3, k,
                            0.0, line.upper, 1e-4),
              0.0);
    const double t = step_size_search(p.state, constants, B, p.S, p.W, p.L, line.d, lambda, 0.0,
                                      1e-3, k, line.upper, 1e-4);
    ASSERT_GT(t, 0.0);
    auto loss_at = [&](double s) {
        const auto [R, A] = update_RA(p.state.R, p.state.A, s * line.d, k);
        return loss_partial(p.state, constants, R, A, B, p.S, p.W, p.L, lambda, 0.0, 1e-3, k);
    };
    EXPECT_LT(loss_at(t), loss_at(0.0));
    // near the best point of the line: a tenth of the way either side is worse
    EXPECT_LT(loss_at(t), loss_at(0.9 * t));
    EXPECT_LT(loss_at(t), loss_at(1.1 * t));
}

TEST(StepSizeSearch, IsTheGoldenSectionSearchWhereThatAcceptsItsStep) {
    for (unsigned seed : {41u, 42u, 43u}) {
        auto p = random_problem({2, 1, 3}, seed);
        for (int k = 0; k < 3; ++k) {
            const MatrixXd B = dropped_inverse(p.state.R_star, k);
            const PartialLossConstants constants = partial_loss_constants(p.state, p.S, k);
            const NewtonLine line = newton_line(p, B, k, 0.7);
            const double t = step_size_gss(p.state, constants, B, p.S, p.W, p.L, line.d, 0.7,
                                           0.0, 1e-3, k, 0.0, line.upper, 1e-4);
            ASSERT_GT(t, 0.0);
            EXPECT_EQ(step_size_search(p.state, constants, B, p.S, p.W, p.L, line.d, 0.7, 0.0,
                                       1e-3, k, line.upper, 1e-4),
                      t);
        }
    }
}

}  // namespace
}  // namespace pelivar
