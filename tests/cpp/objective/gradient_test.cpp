#include "objective/gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "objective/loss.h"
#include "state/clustered_matrix.h"
#include "testutil/objective_problem.h"
#include "testutil/loss_constants.h"

namespace pelivar {
namespace {

using testutil::ProblemCase;
using testutil::Penalties;
using testutil::penalty_settings;

class GradientOnRandomStates : public ::testing::TestWithParam<ProblemCase> {};

// Every coordinate against a central difference of loss_partial, at a point
// with no |R| near the lasso kinks and every distance far above the floor.
// R[k, k] of a singleton is the exception: it does not enter Theta, and its
// entry is exactly 0 although loss_partial still carries its lasso term.
TEST_P(GradientOnRandomStates, MatchesCentralDifferencesOfPartialLoss) {
    const auto problem = testutil::random_problem(GetParam().sizes, GetParam().seed);
    const Variables& state = problem.state;
    const int K = static_cast<int>(state.R.cols());
    const double h = 1e-5;
    const double eps = testutil::kink_free_eps(state.R);
    ASSERT_GT(testutil::kink_margin(state.R, eps), 10 * h);
    if (state.D.nonZeros() > 0) {
        ASSERT_GT(state.D.coeffs().minCoeff(), 1e-2);
    }

    for (int k = 0; k < K; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        const PartialLossConstants constants =
            testutil::partial_loss_constants(state, problem.S, k);
        for (const Penalties& pen : penalty_settings) {
            SCOPED_TRACE(::testing::Message() << "k " << k << ", lambda " << pen.lambda
                                              << ", lasso " << pen.lasso_lambda);
            auto partial_at = [&](int i, double t) {
                VectorXd step = VectorXd::Zero(K + 1);
                step[i] = t;
                const auto moved = update_RA(state.R, state.A, step, k);
                return loss_partial(state, constants, moved.first, moved.second, B, problem.S,
                                    problem.W, problem.L, pen.lambda, pen.lasso_lambda, eps, k);
            };
            const VectorXd g = gradient(state, B, problem.S, problem.W, problem.L, pen.lambda,
                                        pen.lasso_lambda, eps, k);
            ASSERT_EQ(g.size(), K + 1);
            for (int i = 0; i <= K; ++i) {
                if (state.p[k] == 1 && i == 1 + k) {
                    EXPECT_EQ(g[i], 0.0);
                    continue;
                }
                const double fd = (partial_at(i, h) - partial_at(i, -h)) / (2 * h);
                // Truncation O(h^2) and cancellation O(1e-16 * loss / h).
                EXPECT_NEAR(g[i], fd, 1e-7 * (1 + std::abs(fd))) << "coordinate " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(VariedSizes, GradientOnRandomStates,
                         ::testing::ValuesIn(testutil::varied_problem_cases()));

// lambda not > 0 reads no distance, lasso_lambda not > 0 no lasso weight.
TEST(GradientSwitches, WeightNotAboveZeroSwitchesItsTermOff) {
    const auto problem = testutil::random_problem({3, 1, 2, 2}, 7);
    const Variables& state = problem.state;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Variables poisoned = state;
    poisoned.D.coeffs().setConstant(nan);
    const MatrixXd L_poisoned = MatrixXd::Constant(problem.L.rows(), problem.L.cols(), nan);

    for (int k = 0; k < 4; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        auto g = [&](const Variables& s, const MatrixXd& L, double lambda, double lasso) {
            return gradient(s, B, problem.S, problem.W, L, lambda, lasso, 0.01, k);
        };
        ASSERT_NE(g(state, problem.L, 0.7, 0.3), g(state, problem.L, 0.0, 0.3));
        ASSERT_NE(g(state, problem.L, 0.7, 0.3), g(state, problem.L, 0.7, 0.0));
        for (double off : {0.0, -1.0, nan, -inf}) {
            SCOPED_TRACE(::testing::Message() << "k " << k << ", weight " << off);
            EXPECT_EQ(g(poisoned, problem.L, off, 0.3), g(state, problem.L, 0.0, 0.3));
            EXPECT_EQ(g(state, L_poisoned, 0.7, off), g(state, problem.L, 0.7, 0.0));
        }
    }
}

// Clusters 0 and 1 have identical rows of Theta except for A[0] - A[1] = dA,
// and are the only linked pair. Below a distance of 1e-12 the inverse distance
// is floored at 1e12, so the clusterpath adds lambda * w * dA * 1e12 to the
// entry of A[k] and nothing else; just above the floor it adds lambda * w *
// dA / d, the sign of dA.
struct FloorCase {
    double dA;
    int k;
};

class GradientFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(GradientFloor, NearlyCoincidingNeighbours) {
    const double dA = GetParam().dA;
    const int k = GetParam().k;
    const int l = 1 - k;
    MatrixXd R(3, 3);
    R << 0.1, 0.1, 0.05,
         0.1, 0.1, 0.05,
         0.05, 0.05, 0.02;
    VectorXd A(3);
    A << 1.5 + dA, 1.5, 1.7;
    VectorXi p(3);
    p << 2, 3, 2;
    VectorXi u(7);
    u << 0, 1, 2, 0, 1, 1, 2;
    const double w = 0.8;
    const double lambda = 0.7;
    const SparseMatrixXd W = testutil::symmetric_weights(3, {{0, 1, w}});
    const Variables state(R, A, W, p, u);
    const MatrixXd S = testutil::random_spd(7, 3);
    const MatrixXd L = testutil::random_lasso_weights(3, 4);
    const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
    const double d = state.D.coeff(0, 1);

    const VectorXd on = gradient(state, B, S, W, L, lambda, 0.3, 0.01, k);
    const VectorXd off = gradient(state, B, S, W, L, 0.0, 0.3, 0.01, k);
    const double i1 = d < 1e-12 ? 1e12 : 1.0 / d;
    const double expected = lambda * ((A[k] - A[l]) * w * i1);
    EXPECT_TRUE(on.allFinite());
    EXPECT_NEAR(on[0] - off[0], expected, 1e-12 * std::abs(expected) + 1e-12);
    EXPECT_EQ(on.tail(3), off.tail(3));
}

INSTANTIATE_TEST_SUITE_P(Distances, GradientFloor,
                         ::testing::Values(FloorCase{0.0, 0}, FloorCase{1e-13, 0},
                                           FloorCase{1e-13, 1}, FloorCase{9e-13, 1},
                                           FloorCase{2e-12, 0}, FloorCase{1e-11, 1}));

}  // namespace
}  // namespace pelivar
