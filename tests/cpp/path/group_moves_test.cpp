#include "path/group_moves.h"

#include <gtest/gtest.h>

#include <cmath>

#include "path/path.h"
#include "testutil/path_problem.h"

namespace pelivar {
namespace {

double loss_at(const Problem& problem, const WarmState& state, double lambda) {
    const SweepSettings settings{problem.S, problem.lasso, problem.lasso_eps, -1.0, 1e-8,
                                 false,     MatrixXi(),    0};
    return full_loss(state, settings, lambda);
}

// An estimate a little away from the minimum at lambda: the solution of the
// path at lambda with its values moved by a fixed pattern.
WarmState off_the_minimum(const Problem& problem, double lambda, double shift) {
    const PathSettings settings;
    const PathContext context{problem, settings, {}};
    const WarmState start = testutil::unpenalised_start(problem);
    const PathResult path = given_path(context, start, {0.0, lambda});
    const Solution& s = path.solutions.back();
    WarmState state = make_estimate(problem, s.R, s.A, s.u);
    VectorXd x = to_vector(state.vars);
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += shift * std::sin(1.0 + 3.0 * i);
    return from_vector(x, state);
}

// The step solves the Newton system of the loss restricted to the moves:
// along t * delta the loss is the parabola with its minimum at t = 1 up to
// third-order terms (relative to its decrease, of the order of the distance
// from the minimum, here 1e-4; a wrong gradient or Hessian would leave an
// asymmetry of the order of their error), and the step lowers the loss. With
// every cluster a group of its own, and with clusters in two groups.
TEST(GroupMoves, TheStepIsTheNewtonStepOfTheLossOnTheMoves) {
    const Problem problem = testutil::block_problem({3, 3}, 400, 2);
    const double lambda = 0.02;
    const WarmState state = off_the_minimum(problem, lambda, 1e-4);
    ASSERT_EQ(state.cluster_count(), 6);
    for (const int most : {6, 2}) {
        const VectorXi groups = cluster_groups(state, most);
        ASSERT_EQ(groups.maxCoeff() + 1, most);
        VectorXd delta;
        ASSERT_TRUE(group_step(problem, state, lambda, groups, delta));
        const double at0 = loss_at(problem, state, lambda);
        const double at1 = loss_at(problem, moved_by_groups(state, groups, delta, 1.0), lambda);
        const double before = loss_at(problem, moved_by_groups(state, groups, delta, 0.5), lambda);
        const double after = loss_at(problem, moved_by_groups(state, groups, delta, 1.5), lambda);
        EXPECT_LT(at1, at0);
        // The parabola's values at 1 - 1/2 and 1 + 1/2 agree; its decrease
        // from 0 to 1 sets the scale.
        EXPECT_NEAR(before, after, 5e-3 * (at0 - at1)) << "groups " << most;
    }
}

// Single linkage on the distances of linked clusters, cut to `most` groups:
// the closest clusters share a group; at most `most` clusters, one each.
TEST(GroupMoves, GroupsAreTheSingleLinkageClustersOfTheDistances) {
    const Problem problem = testutil::block_problem({3, 3}, 4000, 5, 0.6);
    const WarmState start = testutil::unpenalised_start(problem);
    const VectorXi two = cluster_groups(start, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(two[i], two[0]);
        EXPECT_EQ(two[3 + i], two[3]);
    }
    EXPECT_NE(two[0], two[3]);
    const VectorXi all = cluster_groups(start, 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(all[k], k);
}

}  // namespace
}  // namespace pelivar
