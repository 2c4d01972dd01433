#ifndef PELIVAR_PATH_LEVEL_H
#define PELIVAR_PATH_LEVEL_H

// The objective seen at one clustering of the variables. The penalised loss of
// a clustered estimate depends on S and on the weights only through their sums
// over the blocks of its clusters; a "level" holds those sums for one
// clustering. The path engine works at three levels: the clusters of the
// current estimate (convergence of a fit), the clusters before a fusion (is
// the fused estimate the minimiser?) and the variables themselves (the
// certificate of a solution).

#include "state/types.h"

namespace pelivar {

// The problem at the level of the variables, fixed along a path, in the units
// of the fit:
//   tr(S Theta) - log det Theta + lambda * sum over linked pairs of w d(Theta)
//   + lasso * sum over i != j of L[i, j] h(Theta[i, j]),
// d the distance between two rows of Theta and h the absolute value smoothed
// on [-lasso_eps, lasso_eps].
struct Problem {
    MatrixXd S;              // P x P, positive definite
    SparseMatrixXd weights;  // P x P, symmetric, no diagonal entry
    MatrixXd lasso_weights;  // P x P, symmetric, diagonal ignored
    double lasso = 0.0;      // 0 switches the lasso off
    double lasso_eps = 1e-3;

    int variables() const { return static_cast<int>(S.cols()); }
};

// The sums of S and of the weights over the blocks of a clustering u.
struct Level {
    VectorXi u;          // cluster of every variable, 0..K-1
    VectorXi p;          // cluster sizes, all >= 1
    MatrixXd S_blocks;   // K x K: sum of S over each block, a diagonal block with S's diagonal
    VectorXd S_trace;    // sum of S's diagonal over each cluster
    SparseMatrixXd W;    // K x K weights between clusters, no diagonal entry
    MatrixXd L;          // K x K lasso weights summed over the blocks, diagonal of L left out

    int clusters() const { return static_cast<int>(p.size()); }
};

// Preconditions: u has P entries, every value 0..K-1 taken at least once.
Level make_level(const Problem& problem, const VectorXi& u);

// Sums of the P x P matrix X over the blocks of the clustering u with K
// clusters: Z^T X Z, Z the indicator of u.
MatrixXd block_sums(const MatrixXd& X, const VectorXi& u, int K);

// The clustered matrix (R, A) of clusters of sizes p stands for the symmetric
// matrix X with X[i, j] = R[u_i, u_j] for i != j and X[i, i] = A[u_i]
// (R[k, k] is read only when p[k] > 1). Its log determinant, or NaN when X is
// not positive definite; with `R_inverse`/`A_inverse` not null, also the
// inverse of X in the same form.
double clustered_log_det(const MatrixXd& R, const VectorXd& A, const VectorXi& p,
                         MatrixXd* R_inverse = nullptr, VectorXd* A_inverse = nullptr);

// An estimate held at a coarser clustering, given at the level: level cluster
// k belongs to cluster group[k] of the estimate, whose values it takes.
// Preconditions: every level cluster lies inside one cluster of the estimate
// (the clusterings nest); u_estimate has P entries.
VectorXi nested_groups(const VectorXi& level_u, int level_clusters, const VectorXi& u_estimate);
void expand_to_level(const MatrixXd& R, const VectorXd& A, const VectorXi& group, MatrixXd& R_level,
                     VectorXd& A_level);

}  // namespace pelivar

#endif
