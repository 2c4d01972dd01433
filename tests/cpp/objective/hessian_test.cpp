#include "objective/hessian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "objective/gradient.h"
#include "state/clustered_matrix.h"
#include "testutil/objective_problem.h"
#include "testutil/reference_hessian.h"

namespace pelivar {
namespace {

using testutil::ProblemCase;
using testutil::Penalties;
using testutil::penalty_settings;

class HessianOnRandomStates : public ::testing::TestWithParam<ProblemCase> {};

// Column i against a central difference of the gradient, taken at states with
// cluster k moved (distances recomputed; the inverse for k does not change),
// away from the lasso kinks and the distance floor. A singleton's R[k, k] has
// a unit diagonal and a zero row and column, exactly.
TEST_P(HessianOnRandomStates, MatchesCentralDifferencesOfGradient) {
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
        for (const Penalties& pen : penalty_settings) {
            SCOPED_TRACE(::testing::Message() << "k " << k << ", lambda " << pen.lambda
                                              << ", lasso " << pen.lasso_lambda);
            auto gradient_at = [&](int i, double t) {
                VectorXd step = VectorXd::Zero(K + 1);
                step[i] = t;
                const auto moved_RA = update_RA(state.R, state.A, step, k);
                const Variables moved(moved_RA.first, moved_RA.second, problem.W, state.p,
                                      state.u);
                return gradient(moved, B, problem.S, problem.W, problem.L, pen.lambda,
                                pen.lasso_lambda, eps, k);
            };
            const MatrixXd H = hessian(state, B, problem.S, problem.W, problem.L, pen.lambda,
                                       pen.lasso_lambda, eps, k);
            ASSERT_EQ(H.rows(), K + 1);
            ASSERT_EQ(H.cols(), K + 1);
            EXPECT_TRUE(H.isApprox(H.transpose(), 1e-13));
            for (int i = 0; i <= K; ++i) {
                const VectorXd fd = (gradient_at(i, h) - gradient_at(i, -h)) / (2 * h);
                for (int j = 0; j <= K; ++j) {
                    if (state.p[k] == 1 && (i == 1 + k || j == 1 + k)) {
                        EXPECT_EQ(H(j, i), i == j ? 1.0 : 0.0) << "entry " << j << ", " << i;
                        continue;
                    }
                    EXPECT_NEAR(H(j, i), fd[j], 1e-6 * (1 + std::abs(fd[j])))
                        << "entry " << j << ", " << i;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(VariedSizes, HessianOnRandomStates,
                         ::testing::ValuesIn(testutil::varied_problem_cases()));

// lambda not > 0 reads no distance, lasso_lambda not > 0 no lasso weight.
TEST(HessianSwitches, WeightNotAboveZeroSwitchesItsTermOff) {
    const auto problem = testutil::random_problem({3, 1, 2, 2}, 7);
    const Variables& state = problem.state;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Variables poisoned = state;
    poisoned.D.coeffs().setConstant(nan);
    const MatrixXd L_poisoned = MatrixXd::Constant(problem.L.rows(), problem.L.cols(), nan);
    // Every |R| inside [-eps, eps], so every lasso curvature is non-zero.
    const double eps = 1.0;

    for (int k = 0; k < 4; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        auto H = [&](const Variables& s, const MatrixXd& L, double lambda, double lasso) {
            return hessian(s, B, problem.S, problem.W, L, lambda, lasso, eps, k);
        };
        ASSERT_NE(H(state, problem.L, 0.7, 0.3), H(state, problem.L, 0.0, 0.3));
        ASSERT_NE(H(state, problem.L, 0.7, 0.3), H(state, problem.L, 0.7, 0.0));
        for (double off : {0.0, -1.0, nan, -inf}) {
            SCOPED_TRACE(::testing::Message() << "k " << k << ", weight " << off);
            EXPECT_EQ(H(poisoned, problem.L, off, 0.3), H(state, problem.L, 0.0, 0.3));
            EXPECT_EQ(H(state, L_poisoned, 0.7, off), H(state, problem.L, 0.7, 0.0));
        }
    }
}

// Clusters 0 and 1 have identical rows of Theta except for A[0] - A[1] = dA,
// and are the only linked pair. The pair then adds lambda * w * (i1 G - i3
// e e^T) with e = (dA, 0, ...) and G the Hessian of D^2 / 2, where below a
// distance of 1e-12 the inverse powers are floored at 1e12 and 1e36.
struct FloorCase {
    double dA;
    int k;
};

class HessianFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(HessianFloor, NearlyCoincidingNeighbours) {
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
    const double i1 = d < 1e-12 ? 1e12 : 1.0 / d;
    const double i3 = d < 1e-12 ? 1e36 : i1 * i1 * i1;

    const double pk = p[k];
    const double pl = p[l];
    const int m = 2;
    MatrixXd expected = MatrixXd::Zero(4, 4);
    expected(0, 0) = i1 - square(A[k] - A[l]) * i3;
    expected(1 + k, 1 + k) = (pk - 1) * i1;
    expected(1 + k, 1 + l) = expected(1 + l, 1 + k) = -(pk - 1) * i1;
    expected(1 + l, 1 + l) = (pk + pl - 2) * i1;
    expected(1 + m, 1 + m) = p[m] * i1;
    expected *= lambda * w;

    const MatrixXd on = hessian(state, B, S, W, L, lambda, 0.3, 0.01, k);
    const MatrixXd off = hessian(state, B, S, W, L, 0.0, 0.3, 0.01, k);
    EXPECT_TRUE(on.allFinite());
    // Entries such as i1 - (A[k] - A[l])^2 i3 are differences of terms of
    // size lambda * w * i1, which near the floor is 1e12: they agree to the
    // rounding of that size.
    const double rounding = 1e-14 * lambda * w * i1 + 1e-12;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(on(i, j), off(i, j) + expected(i, j),
                        1e-12 * std::abs(expected(i, j)) + rounding)
                << "entry " << i << ", " << j;
}

INSTANTIATE_TEST_SUITE_P(Distances, HessianFloor,
                         ::testing::Values(FloorCase{0.0, 0}, FloorCase{0.0, 1},
                                           FloorCase{1e-13, 0}, FloorCase{9e-13, 1},
                                           FloorCase{2e-12, 0}, FloorCase{1e-11, 1}));

// K = 1 in closed form: only the log-determinant and the lasso term of
// R[0, 0], which a singleton does not get.
TEST(Hessian, SingleCluster) {
    for (int size : {1, 4}) {
        SCOPED_TRACE(size);
        MatrixXd R = MatrixXd::Constant(1, 1, -0.2);
        VectorXd A = VectorXd::Constant(1, 1.3);
        VectorXi p = VectorXi::Constant(1, size);
        VectorXi u = VectorXi::Zero(size);
        const SparseMatrixXd W(1, 1);
        const Variables state(R, A, W, p, u);
        const MatrixXd L = MatrixXd::Constant(1, 1, 2.0);
        const double eps = 0.5;
        const MatrixXd H = hessian(state, MatrixXd(0, 0), MatrixXd::Identity(size, size), W, L,
                                   0.7, 0.3, eps, 0);
        const double pk = size;
        const double c = (pk - 1) * -0.2 + 1.3;
        const double delta = 1.5;
        MatrixXd expected(2, 2);
        expected(0, 0) = 1 / (c * c) + (pk - 1) / (delta * delta);
        expected(0, 1) = expected(1, 0) = (pk - 1) / (c * c) - (pk - 1) / (delta * delta);
        expected(1, 1) = size == 1 ? 1.0
                                   : (pk - 1) * (pk - 1) / (c * c) + (pk - 1) / (delta * delta) +
                                         2.0 * 0.3 / eps;
        EXPECT_TRUE(H.isApprox(expected, 1e-14)) << H;
    }
}

}  // namespace
}  // namespace pelivar

namespace pelivar {
namespace {

// The neighbour terms gathered into one matrix product give the Hessian that
// adding them entry by entry gives, over cluster-size mixes, every cluster and
// every penalty setting.
TEST_P(HessianOnRandomStates, GatheredNeighbourTermsMatchTheEntryByEntrySums) {
    const auto problem = testutil::random_problem(GetParam().sizes, GetParam().seed);
    const Variables& state = problem.state;
    const int K = static_cast<int>(state.R.cols());
    const double eps = testutil::kink_free_eps(state.R);
    HessianWorkspace work;
    MatrixXd H;
    for (int k = 0; k < K; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        for (const Penalties& pen : penalty_settings) {
            const MatrixXd reference = testutil::reference_hessian(
                state, B, problem.S, problem.W, problem.L, pen.lambda, pen.lasso_lambda, eps, k);
            // one workspace through every call, as a sweep uses it
            hessian_into(H, work, state, B, problem.W, problem.L, pen.lambda, pen.lasso_lambda,
                         eps, k, false);
            EXPECT_LE((H - reference).cwiseAbs().maxCoeff(),
                      1e-12 * reference.cwiseAbs().maxCoeff())
                << "k " << k << ", lambda " << pen.lambda << ", lasso " << pen.lasso_lambda;
        }
    }
}

// The products with the two parts, M x + N x, are the product of the whole
// Hessian, for every cluster and penalty setting (the iterative solver never
// forms H).
TEST_P(HessianOnRandomStates, ProductsOfThePartsMatchTheHessian) {
    const auto problem = testutil::random_problem(GetParam().sizes, GetParam().seed);
    const Variables& state = problem.state;
    const int K = static_cast<int>(state.R.cols());
    const double eps = testutil::kink_free_eps(state.R);
    HessianWorkspace work;
    VectorXd Mx, Nx;
    for (int k = 0; k < K; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        const VectorXd x = VectorXd::LinSpaced(K + 1, -1.0, 2.0).array().sin();
        for (const Penalties& pen : penalty_settings) {
            const MatrixXd reference = testutil::reference_hessian(
                state, B, problem.S, problem.W, problem.L, pen.lambda, pen.lasso_lambda, eps, k);
            hessian_parts(work, state, B, problem.W, problem.L, pen.lambda, pen.lasso_lambda, eps,
                          k);
            log_det_product(Mx, x, work, B, k);
            penalty_product(Nx, x, work);
            const VectorXd expected = reference * x;
            EXPECT_LE((Mx + Nx - expected).cwiseAbs().maxCoeff(),
                      1e-12 * reference.cwiseAbs().maxCoeff() * x.cwiseAbs().sum())
                << "k " << k << ", lambda " << pen.lambda << ", lasso " << pen.lasso_lambda;
        }
    }
}

}  // namespace
}  // namespace pelivar
