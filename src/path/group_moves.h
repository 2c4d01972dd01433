#ifndef PELIVAR_PATH_GROUP_MOVES_H
#define PELIVAR_PATH_GROUP_MOVES_H

// Newton steps on the moves that groups of clusters make together.
//
// Where the penalty holds a group of clusters close together (blocks of
// near-identical variables below their fusions, or clusters about to fuse
// all at once), the sweeps, which move one cluster at a time against the
// stiff pull of its neighbours in the group, move the group as a whole only a
// little per sweep: the error left after the first sweeps lies almost
// entirely in the moves that a group makes together, and a sweep shrinks it
// by a factor close to 1. Those moves span a small space: one shift of the
// values between every two groups (and within each), and one of the diagonal
// values of each group. The loss restricted to them is smooth (distances
// inside a group do not change), and one Newton step on it, from its exact
// gradient and Hessian, removes that error in one go. With every cluster a
// group of its own the step is the Newton step on the whole clustered
// estimate.
//
// A move delta holds Delta[a, b] for groups a <= b (upper triangle, column by
// column; added to the values between the clusters of groups a and b, and to
// the within values of the clusters of group a for a = b), then one change of
// A per group. In variables Theta moves by Z Delta Z^T + diag(Z e),
// e = dA - diag(Delta), Z the indicator of the groups; with Sigma the inverse
// of Theta the likelihood's gradient along a move X is tr((S - Sigma) X) and
// its Hessian tr(Sigma X Sigma Y), which reduce to sums of Sigma over the
// groups. A distance between clusters of different groups is the norm of an
// affine function of delta. The lasso's kinks are not in the model.

#include "driver/sweep.h"
#include "path/level.h"
#include "state/types.h"

namespace pelivar {

// The clusters of `state` in groups, labels 0..G-1: every cluster a group of
// its own when it has at most `most` clusters, else single linkage on the
// distances of linked clusters, the largest links of the spanning tree cut
// until `most` groups remain (clusters that no chain of links joins are in
// different groups, which may leave more). Empty when a distance is not
// finite or nothing is linked.
VectorXi cluster_groups(const WarmState& state, int most);

// The Newton step on the moves of the groups at the scaled penalty lambda.
// False (and delta untouched) when Theta or the Hessian of the moves is not
// positive definite, or the step is not finite.
bool group_step(const Problem& problem, const WarmState& state, double lambda,
                const VectorXi& groups, VectorXd& delta);

// `state` with t times the move delta added.
WarmState moved_by_groups(const WarmState& state, const VectorXi& groups, const VectorXd& delta,
                          double t);

}  // namespace pelivar

#endif
