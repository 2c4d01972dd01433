/*
 * Tests the smoothed absolute value used as lasso penalty together with its first and second
 * derivatives. A table pins exact values on both branches and at their joins, a NaN case fixes
 * which branch unordered input takes, and finite differences tie the three functions to each
 * other.
 */
#include "objective/lasso_penalty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelivar {
namespace {

// Within [-eps, eps] the expected numbers are x^2 / (2 eps) + eps / 2, x / eps and 1 / eps: x =
// 0.25 with eps = 0.5 gives 0.3125, 0.5 and 2.
struct PenaltyCase {
    double x;
    double eps;
    double value;
    double slope;
    double curvature;
};

class LassoPenalty : public ::testing::TestWithParam<PenaltyCase> {};

TEST_P(LassoPenalty, ValueSlopeAndCurvature) {
    const PenaltyCase c = GetParam();
    SCOPED_TRACE(::testing::Message() << "x = " << c.x << ", eps = " << c.eps);
    EXPECT_DOUBLE_EQ(lasso_penalty(c.x, c.eps), c.value);
    EXPECT_DOUBLE_EQ(d_lasso_penalty(c.x, c.eps), c.slope);
    // One step past eps, value and slope agree with the quadratic branch to within rounding, so
    // only the curvature, 0 against 2, shows which branch was taken.
    EXPECT_DOUBLE_EQ(dd_lasso_penalty(c.x, c.eps), c.curvature);
}

const double just_above = std::nextafter(0.5, 1.0);

// Both ends of [-eps, eps] belong to the quadratic branch, where the branches
// meet with value eps and slope +-1; just outside the curvature is 0.
INSTANTIATE_TEST_SUITE_P(
    Branches, LassoPenalty,
    ::testing::Values(PenaltyCase{0.5, 0.5, 0.5, 1.0, 2.0},
                      PenaltyCase{-0.5, 0.5, 0.5, -1.0, 2.0},
                      PenaltyCase{0.0, 0.5, 0.25, 0.0, 2.0},
                      PenaltyCase{0.25, 0.5, 0.3125, 0.5, 2.0},
                      PenaltyCase{-0.1, 0.4, 0.2125, -0.25, 2.5},
                      PenaltyCase{just_above, 0.5, just_above, 1.0, 0.0},
                      PenaltyCase{-just_above, 0.5, just_above, -1.0, 0.0},
                      PenaltyCase{3.0, 0.5, 3.0, 1.0, 0.0},
                      PenaltyCase{-2.0, 1e-3, 2.0, -1.0, 0.0}));

TEST(LassoPenalty, NaNTakesTheOuterBranch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(lasso_penalty(nan, 0.5)));
    EXPECT_EQ(d_lasso_penalty(nan, 0.5), 0.0);
    EXPECT_EQ(dd_lasso_penalty(nan, 0.5), 0.0);
}

TEST(LassoPenalty, DerivativesMatchFiniteDifferencesOnBothBranches) {
    const double eps = 0.3;
    const double h = 1e-6;
    // No point lies closer than 1e-4 to a join at +-0.3, far more than h, so both samples stay on
    // one branch. A difference across the join would mix curvatures 1 / 0.3 and 0.
    for (double x : {-1.7, -0.29, -0.05, 0.13, 0.2999, 0.31, 2.5}) {
        SCOPED_TRACE(x);
        const double slope = (lasso_penalty(x + h, eps) - lasso_penalty(x - h, eps)) / (2 * h);
        const double curvature =
            (d_lasso_penalty(x + h, eps) - d_lasso_penalty(x - h, eps)) / (2 * h);
        EXPECT_NEAR(d_lasso_penalty(x, eps), slope, 1e-8);
        EXPECT_NEAR(dd_lasso_penalty(x, eps), curvature, 1e-7);
    }
}

}  // namespace
}  // namespace pelivar
