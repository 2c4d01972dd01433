#include "path/lasso_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "testutil/random_state.h"

namespace pelivar {
namespace {

// The largest violation of the optimality conditions of the (unsmoothed)
// lasso at Theta: with G = S - Theta^-1, G[j, j] = 0, and for i != j
// G[i, j] = -rho[i, j] sign(Theta[i, j]) where Theta[i, j] != 0, else
// |G[i, j]| <= rho[i, j].
double optimality_violation(const MatrixXd& S, const MatrixXd& rho, const MatrixXd& Theta) {
    const int P = static_cast<int>(S.cols());
    const MatrixXd G = S - Theta.llt().solve(MatrixXd::Identity(P, P));
    double worst = 0.0;
    for (int j = 0; j < P; ++j) {
        for (int i = 0; i < P; ++i) {
            double violation;
            if (i == j) {
                violation = std::abs(G(i, j));
            } else if (Theta(i, j) != 0.0) {
                violation = std::abs(G(i, j) + rho(i, j) * (Theta(i, j) > 0 ? 1.0 : -1.0));
            } else {
                violation = std::max(0.0, std::abs(G(i, j)) - rho(i, j));
            }
            worst = std::max(worst, violation);
        }
    }
    return worst;
}

TEST(LassoStart, MeetsTheLassoOptimalityConditionsWithWeightedPenalties) {
    struct Case {
        int P;
        unsigned seed;
        double rho;
    };
    for (const Case c : {Case{6, 1, 0.05}, Case{10, 2, 0.2}, Case{15, 3, 0.5}}) {
        const MatrixXd S = testutil::random_spd(c.P, c.seed);
        // Unequal weights, some pairs left unpenalised.
        MatrixXd rho(c.P, c.P);
        for (int j = 0; j < c.P; ++j)
            for (int i = 0; i < c.P; ++i)
                rho(i, j) = (i + j) % 4 == 0 ? 0.0 : c.rho * (1.0 + 0.25 * ((i * j) % 3));
        MatrixXd Theta;
        bool converged = false;
        ASSERT_TRUE(lasso_estimate(S, rho, Theta, LassoStartSettings(), &converged)) << "P = " << c.P;
        EXPECT_TRUE(converged);
        EXPECT_TRUE(Theta.isApprox(Theta.transpose()));
        EXPECT_LT(optimality_violation(S, rho, Theta), 1e-5) << "P = " << c.P;
        int zeros = 0;
        for (int j = 0; j < c.P; ++j)
            for (int i = 0; i < c.P; ++i) zeros += i != j && Theta(i, j) == 0.0;
        EXPECT_GT(zeros, 0) << "P = " << c.P << ": the penalties should set some entries to 0";
    }
}

TEST(LassoStart, WithoutPenaltiesIsTheInverse) {
    const MatrixXd S = testutil::random_spd(7, 4);
    MatrixXd Theta;
    ASSERT_TRUE(lasso_estimate(S, MatrixXd::Zero(7, 7), Theta));
    EXPECT_LT((Theta - S.inverse()).cwiseAbs().maxCoeff(), 1e-6 * S.inverse().cwiseAbs().maxCoeff());
}

TEST(LassoStart, SaysWhenItStopsShortAndFailsWithoutTouchingTheEstimate) {
    // Short of the tolerance: an estimate all the same, and the flag says so.
    const MatrixXd S = testutil::random_spd(6, 5);
    const MatrixXd rho = MatrixXd::Constant(6, 6, 0.1);
    LassoStartSettings settings;
    settings.max_sweeps = 1;
    settings.tolerance = 0.0;  // never met
    MatrixXd Theta;
    bool converged = true;
    ASSERT_TRUE(lasso_estimate(S, rho, Theta, settings, &converged));
    EXPECT_FALSE(converged);
    EXPECT_TRUE(Theta.llt().info() == Eigen::Success);

    // No estimate: Theta is left as it was.
    MatrixXd untouched = MatrixXd::Constant(3, 3, 7.0);
    const MatrixXd before = untouched;
    EXPECT_FALSE(lasso_estimate(MatrixXd::Ones(1, 1), MatrixXd::Zero(1, 1), untouched));
    MatrixXd not_finite = testutil::random_spd(3, 6);
    not_finite(0, 1) = not_finite(1, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(lasso_estimate(not_finite, MatrixXd::Zero(3, 3), untouched));
    EXPECT_EQ(untouched, before);
}

}  // namespace
}  // namespace pelivar
