#include "objective/loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "state/clustered_matrix.h"
#include "testutil/brute_force_loss.h"
#include "testutil/objective_problem.h"
#include "testutil/loss_constants.h"

namespace pelivar {
namespace {

using testutil::ProblemCase;
using testutil::Penalties;
using testutil::penalty_settings;

class LossOnRandomStates : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(LossOnRandomStates, CompleteMatchesTheFullMatrix) {
    const auto problem = testutil::random_problem(GetParam().sizes, GetParam().seed);
    const Variables& state = problem.state;
    const double eps = testutil::kink_free_eps(state.R);
    for (const Penalties& pen : penalty_settings) {
        SCOPED_TRACE(::testing::Message() << "lambda " << pen.lambda << ", lasso "
                                          << pen.lasso_lambda);
        const double expected =
            testutil::brute_force_loss(state.R, state.A, state.u, problem.S, problem.W, problem.L,
                                       pen.lambda, pen.lasso_lambda, eps);
        const double actual = loss_complete(state, problem.S, problem.W, problem.L, pen.lambda,
                                            pen.lasso_lambda, eps);
        // Sums of O(P^2) terms and two different factorisations of Theta.
        EXPECT_NEAR(actual, expected, 1e-11 * (1 + std::abs(expected)));
    }
}

// loss_partial drops only what does not depend on cluster k, so the gap to
// the full loss of the moved state (distances recomputed from scratch) is one
// number for every candidate of k.
TEST_P(LossOnRandomStates, CompleteMinusPartialIsTheSameForEveryCandidate) {
    const auto problem = testutil::random_problem(GetParam().sizes, GetParam().seed);
    const Variables& state = problem.state;
    const int K = static_cast<int>(state.R.cols());
    const double eps = testutil::kink_free_eps(state.R);
    std::mt19937 rng(GetParam().seed + 100);
    std::uniform_real_distribution<double> change(-0.02, 0.02);

    for (int k = 0; k < K; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        const PartialLossConstants constants =
            testutil::partial_loss_constants(state, problem.S, k);
        for (const Penalties& pen : penalty_settings) {
            SCOPED_TRACE(::testing::Message() << "k " << k << ", lambda " << pen.lambda
                                              << ", lasso " << pen.lasso_lambda);
            double reference = 0.0;
            for (int candidate = 0; candidate < 5; ++candidate) {
                VectorXd step = VectorXd::Zero(K + 1);
                if (candidate == 1) step[0] = change(rng);           // A[k] alone
                if (candidate == 2) step[1 + (k + 1) % K] = change(rng);  // one R entry
                if (candidate > 2)
                    for (int i = 0; i <= K; ++i) step[i] = change(rng);
                const auto moved_RA = update_RA(state.R, state.A, step, k);
                const Variables moved(moved_RA.first, moved_RA.second, problem.W, state.p, state.u);
                const double complete = loss_complete(moved, problem.S, problem.W, problem.L,
                                                      pen.lambda, pen.lasso_lambda, eps);
                const double partial = loss_partial(
                    state, constants, moved_RA.first, moved_RA.second, B, problem.S, problem.W,
                    problem.L, pen.lambda, pen.lasso_lambda, eps, k);
                if (candidate == 0) {
                    reference = complete - partial;
                } else {
                    EXPECT_NEAR(complete - partial, reference, 1e-11 * (1 + std::abs(complete)))
                        << "candidate " << candidate;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(VariedSizes, LossOnRandomStates,
                         ::testing::ValuesIn(testutil::varied_problem_cases()));

// A weight that is not > 0 (negative, NaN, minus infinity) leaves its term out
// entirely and does not read what the term would read: the distances (or
// their k-free parts) for lambda, the lasso weights for lasso_lambda.
TEST(LossSwitches, WeightNotAboveZeroSwitchesItsTermOff) {
    const auto problem = testutil::random_problem({3, 1, 2, 2}, 7);
    const Variables& state = problem.state;
    const double eps = 0.01;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const int k = 1;

    Variables poisoned = state;
    poisoned.D.coeffs().setConstant(nan);
    const MatrixXd L_poisoned = MatrixXd::Constant(problem.L.rows(), problem.L.cols(), nan);
    const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
    const PartialLossConstants constants = testutil::partial_loss_constants(state, problem.S, k);
    PartialLossConstants constants_poisoned = constants;
    constants_poisoned.D2_without_k.coeffs().setConstant(nan);

    auto complete = [&](const Variables& s, const MatrixXd& L, double lambda, double lasso) {
        return loss_complete(s, problem.S, problem.W, L, lambda, lasso, eps);
    };
    auto partial = [&](const PartialLossConstants& c, const MatrixXd& L, double lambda,
                       double lasso) {
        return loss_partial(state, c, state.R, state.A, B, problem.S, problem.W, L, lambda, lasso,
                            eps, k);
    };

    ASSERT_TRUE(std::isfinite(complete(state, problem.L, 0.7, 0.3)));
    ASSERT_NE(complete(state, problem.L, 0.7, 0.3), complete(state, problem.L, 0.0, 0.3));
    ASSERT_NE(complete(state, problem.L, 0.7, 0.3), complete(state, problem.L, 0.7, 0.0));
    for (double off : {0.0, -0.0, -1.0, nan, -inf}) {
        SCOPED_TRACE(off);
        EXPECT_EQ(complete(poisoned, problem.L, off, 0.3), complete(state, problem.L, 0.0, 0.3));
        EXPECT_EQ(complete(state, L_poisoned, 0.7, off), complete(state, problem.L, 0.7, 0.0));
        EXPECT_EQ(partial(constants_poisoned, problem.L, off, 0.3),
                  partial(constants, problem.L, 0.0, 0.3));
        EXPECT_EQ(partial(constants, L_poisoned, 0.7, off),
                  partial(constants, problem.L, 0.7, 0.0));
    }
}

// Hand-made: K = 2, p = (2, 1), A = (4, 5), R = [[1, 0.5], [0.5, 3]], one
// link of weight 2, S = I. Theta = [[4, 1, .5], [1, 4, .5], [.5, .5, 5]],
// tr(S Theta) = 13, det Theta = 73.5, D[0, 1] = sqrt(1.25); the singleton's
// R[1, 1] = 3 enters only the lasso term.
TEST(LossComplete, WorkedExample) {
    MatrixXd R(2, 2);
    R << 1.0, 0.5, 0.5, 3.0;
    VectorXd A(2);
    A << 4.0, 5.0;
    VectorXi p(2);
    p << 2, 1;
    VectorXi u(3);
    u << 0, 0, 1;
    const SparseMatrixXd W = testutil::symmetric_weights(2, {{0, 1, 2.0}});
    const Variables state(R, A, W, p, u);
    const MatrixXd S = MatrixXd::Identity(3, 3);
    MatrixXd L(2, 2);
    L << 1.0, 0.5, 0.5, 2.0;
    // Lasso with eps = 0.75: h(1) = 1, h(0.5) = 0.25 / 1.5 + 0.375, h(3) = 3.
    const double lasso = 1.0 * 1.0 + 2 * 0.5 * (0.25 / 1.5 + 0.375) + 2.0 * 3.0;
    const double expected = 13.0 - std::log(73.5) + 0.5 * 2.0 * std::sqrt(1.25) + 0.25 * lasso;
    EXPECT_NEAR(loss_complete(state, S, W, L, 0.5, 0.25, 0.75), expected, 1e-13);
}

}  // namespace
}  // namespace pelivar

namespace pelivar {
namespace {

TEST(LossComplete, AnIndefiniteEstimateWithPositiveDeterminantHasNoLoss) {
    // Three single-variable clusters with Theta = diag(-1, -1, 1): its
    // determinant is 1, so the logarithm of the determinant alone would pass
    // it as a loss of tr(S Theta). R[k, k] (not part of Theta) keeps every
    // contrast A[k] - R[k, k] positive.
    MatrixXd R = MatrixXd::Zero(3, 3);
    R.diagonal().setConstant(-2.0);
    const VectorXd A = (VectorXd(3) << -1.0, -1.0, 1.0).finished();
    const Variables state(R, A, SparseMatrixXd(3, 3), VectorXi::Ones(3),
                          (VectorXi(3) << 0, 1, 2).finished());
    const MatrixXd S = MatrixXd::Identity(3, 3);
    EXPECT_TRUE(std::isnan(loss_complete(state, S, SparseMatrixXd(3, 3), MatrixXd::Zero(3, 3),
                                         0.0, 0.0, 0.01)));
    // the same with one negative eigenvalue fails through the determinant
    VectorXd A_one = A;
    A_one[1] = 1.0;
    const Variables one(R, A_one, SparseMatrixXd(3, 3), VectorXi::Ones(3),
                        (VectorXi(3) << 0, 1, 2).finished());
    EXPECT_TRUE(std::isnan(loss_complete(one, S, SparseMatrixXd(3, 3), MatrixXd::Zero(3, 3),
                                         0.0, 0.0, 0.01)));
}

TEST(LossComplete, EstimatesWhoseFactorisationExchangesRows) {
    // Single-variable clusters, so that Theta is R with A on its diagonal. An
    // off-diagonal value larger than the diagonal before it makes the LU
    // factorisation exchange rows; whether Theta is positive definite is then
    // decided without the pivots. With S = I the loss is tr(Theta) -
    // log det Theta.
    struct Case {
        const char* name;
        MatrixXd Theta;
        double loss;  // NaN: not positive definite
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"positive definite", (MatrixXd(2, 2) << 1.0, 2.0, 2.0, 5.0).finished(), 6.0},
        // eigenvalues 4, -2, 4, -2; two exchanges and every pivot positive
        {"two negative eigenvalues, determinant 64",
         (MatrixXd(4, 4) << 1.0, 3.0, 0.0, 0.0, 3.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 3.0, 0.0, 0.0,
          3.0, 1.0)
             .finished(),
         nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int K = static_cast<int>(c.Theta.cols());
        MatrixXd R = c.Theta;
        // R[k, k] is not part of Theta; it keeps every contrast positive.
        R.diagonal().array() -= 1.0;
        const VectorXd A = c.Theta.diagonal();
        const VectorXi u = VectorXi::LinSpaced(K, 0, K - 1);
        const Variables state(R, A, SparseMatrixXd(K, K), VectorXi::Ones(K), u);
        const double loss = loss_complete(state, MatrixXd::Identity(K, K), SparseMatrixXd(K, K),
                                          MatrixXd::Zero(K, K), 0.0, 0.0, 0.01);
        if (std::isnan(c.loss)) {
            EXPECT_TRUE(std::isnan(loss));
        } else {
            EXPECT_NEAR(loss, c.loss, 1e-13);
        }
    }
}

}  // namespace
}  // namespace pelivar
