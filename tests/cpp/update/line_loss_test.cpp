#include "update/line_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "objective/gradient.h"
#include "state/clustered_matrix.h"
#include "update/step_size.h"
#include "testutil/loss_constants.h"
#include "testutil/objective_problem.h"

namespace pelivar {
namespace {

using testutil::Penalties;
using testutil::penalty_settings;
using testutil::ProblemCase;

class LineLossOnRandomStates : public ::testing::TestWithParam<ProblemCase> {};

// Along a line through the state, the prepared partial loss is loss_partial
// of the moved candidate, at every step length of the search's range, for
// every cluster and penalty setting, including steps that cross the lasso's
// kinks.
TEST_P(LineLossOnRandomStates, IsThePartialLossOfTheMovedCluster) {
    const auto problem = testutil::random_problem(GetParam().sizes, GetParam().seed);
    const Variables& state = problem.state;
    const int K = static_cast<int>(state.R.cols());
    const double eps = testutil::kink_free_eps(state.R);
    LineLoss line;
    for (int k = 0; k < K; ++k) {
        const MatrixXd B = testutil::dropped_inverse(state.R_star, k);
        const PartialLossConstants constants =
            testutil::partial_loss_constants(state, problem.S, k);
        for (const Penalties& pen : penalty_settings) {
            // the negative gradient, scaled to move the values by about 0.1
            VectorXd d = -gradient(state, B, problem.S, problem.W, problem.L, pen.lambda,
                                   pen.lasso_lambda, eps, k);
            d *= 0.1 / d.cwiseAbs().maxCoeff();
            line.prepare(state, constants, B, problem.W, problem.L, d, pen.lambda,
                         pen.lasso_lambda, eps, k);
            // the admissible steps from the line's coefficients are those
            // worked out from the state
            const auto [lower, upper] = max_step_size(state, B, d, k);
            const auto [line_lower, line_upper] = max_step_size(line);
            EXPECT_NEAR(line_lower, lower, 1e-10 * (1.0 + std::abs(lower))) << "k " << k;
            EXPECT_NEAR(line_upper, upper, 1e-10 * (1.0 + std::abs(upper))) << "k " << k;
            for (double t : {0.0, 1e-3, 0.3, 1.0, 2.0}) {
                const auto [R, A] = update_RA(state.R, state.A, t * d, k);
                const double expected = loss_partial(state, constants, R, A, B, problem.S,
                                                     problem.W, problem.L, pen.lambda,
                                                     pen.lasso_lambda, eps, k);
                EXPECT_NEAR(line(t), expected, 1e-11 * (1.0 + std::abs(expected)))
                    << "k " << k << ", t " << t << ", lambda " << pen.lambda << ", lasso "
                    << pen.lasso_lambda;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(VariedSizes, LineLossOnRandomStates,
                         ::testing::ValuesIn(testutil::varied_problem_cases()));

}  // namespace
}  // namespace pelivar
