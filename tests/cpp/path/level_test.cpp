#include "path/level.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <cmath>
#include <vector>

#include "testutil/brute_force_loss.h"
#include "testutil/path_problem.h"
#include "testutil/random_state.h"

namespace pelivar {
namespace {

// The log determinant and the inverse of a clustered matrix, against those
// of the expanded P x P matrix: singletons, mixed sizes, one cluster.
TEST(Level, ClusteredLogDetAndInverseAreThoseOfTheFullMatrix) {
    const std::vector<std::vector<int>> cases = {{1, 1, 1}, {3, 2, 1}, {4}, {2, 2, 2, 2}, {1, 5}};
    for (const auto& sizes : cases) {
        const testutil::ClusteredEstimate e = testutil::random_clustered(sizes, 7);
        const MatrixXd Theta = testutil::expand_theta(e.R, e.A, e.u);
        const Eigen::LLT<MatrixXd> factor(Theta);
        ASSERT_EQ(factor.info(), Eigen::Success);
        const double expected = 2.0 * factor.matrixLLT().diagonal().array().log().sum();
        MatrixXd R_inverse;
        VectorXd A_inverse;
        const double log_det = clustered_log_det(e.R, e.A, e.p, &R_inverse, &A_inverse);
        EXPECT_NEAR(log_det, expected, 1e-12);
        const MatrixXd inverse = factor.solve(MatrixXd::Identity(Theta.rows(), Theta.cols()));
        MatrixXd shown = testutil::expand_theta(R_inverse, A_inverse, e.u);
        EXPECT_LT((shown - inverse).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(Level, AMatrixThatIsNotPositiveDefiniteHasNoLogDet) {
    // A contrast A - R[k, k] of 0 in a cluster of two, and a negative mean.
    const VectorXi p = (VectorXi(2) << 2, 1).finished();
    MatrixXd R(2, 2);
    R << 1.0, 0.1, 0.1, 0.0;
    EXPECT_TRUE(std::isnan(clustered_log_det(R, (VectorXd(2) << 1.0, 1.0).finished(), p)));
    EXPECT_TRUE(std::isnan(clustered_log_det(-R, (VectorXd(2) << -0.5, 1.0).finished(), p)));
    // A singleton's R[k, k] is not read.
    R(1, 1) = 5.0;
    EXPECT_FALSE(std::isnan(clustered_log_det(R, (VectorXd(2) << 2.0, 1.0).finished(), p)));
}

// The level's sums against sums taken entry by entry; the weights between
// clusters are the sums over the linked variable pairs between them.
TEST(Level, SumsOverTheBlocksOfAClustering) {
    Problem problem = testutil::block_problem({3, 3}, 50, 4);
    problem.lasso = 0.1;
    const VectorXi u = (VectorXi(6) << 0, 0, 1, 2, 1, 2).finished();
    const Level level = make_level(problem, u);
    ASSERT_EQ(level.clusters(), 3);
    EXPECT_EQ(level.p, (VectorXi(3) << 2, 2, 2).finished());
    MatrixXd S_blocks = MatrixXd::Zero(3, 3), W = MatrixXd::Zero(3, 3), L = MatrixXd::Zero(3, 3);
    VectorXd trace = VectorXd::Zero(3);
    const MatrixXd weights = MatrixXd(problem.weights);
    for (int j = 0; j < 6; ++j) {
        trace[u[j]] += problem.S(j, j);
        for (int i = 0; i < 6; ++i) {
            S_blocks(u[i], u[j]) += problem.S(i, j);
            if (u[i] != u[j]) W(u[i], u[j]) += weights(i, j);
            if (i != j) L(u[i], u[j]) += problem.lasso_weights(i, j);
        }
    }
    EXPECT_LT((level.S_blocks - S_blocks).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((level.S_trace - trace).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((MatrixXd(level.W) - W).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((level.L - L).cwiseAbs().maxCoeff(), 1e-12);
}

// An estimate with merged clusters, given at a finer level, is the same
// matrix.
TEST(Level, AnEstimateExpandedToAFinerLevelIsTheSameMatrix) {
    const testutil::ClusteredEstimate coarse = testutil::random_clustered({3, 2}, 5);
    // The level splits the first cluster of the estimate in two.
    VectorXi fine(5);
    int next_of_first = 0;
    for (int i = 0; i < 5; ++i) {
        fine[i] = coarse.u[i] == 0 ? (next_of_first++ == 0 ? 0 : 1) : 2;
    }
    const VectorXi group = nested_groups(fine, 3, coarse.u);
    EXPECT_EQ(group, (VectorXi(3) << 0, 0, 1).finished());
    MatrixXd R;
    VectorXd A;
    expand_to_level(coarse.R, coarse.A, group, R, A);
    EXPECT_LT((testutil::expand_theta(R, A, fine) -
               testutil::expand_theta(coarse.R, coarse.A, coarse.u))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-15);
}

}  // namespace
}  // namespace pelivar
