#ifndef PELIVAR_UPDATE_LINE_LOSS_H
#define PELIVAR_UPDATE_LINE_LOSS_H

#include <vector>

#include "objective/loss.h"
#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// loss_partial of cluster k along the line where the cluster moves by t * d,
// with everything that does not depend on t worked out once. Along the line
// every piece of the partial loss is a simple function of t:
//  - the trace part is linear;
//  - A[k] - R[k, k] is linear and the Schur complement c(t) quadratic
//    (the coefficients of max_step_size);
//  - the squared distance of k to a neighbour is a quadratic in t (the
//    squared norm of an affine function), that of two other clusters the
//    constant of D2_without_k plus p[k] times one squared difference;
//  - the lasso term is a sum over row k of the smoothed absolute value.
// A trial point then costs O(K + links) instead of the O(K^2) of a product
// with R_star0_inv. The value agrees with loss_partial at R, A moved by t * d
// up to rounding (the distances to neighbours are not taken below 0, which
// the expanded quadratic can reach by cancellation next to a fusion).
class LineLoss {
public:
    // Preconditions: as for loss_partial at the state's own R and A, with
    // constants the PartialLossConstants of cluster k; d has K + 1 entries.
    // The buffers are kept, so that the next prepare for as many clusters
    // allocates nothing.
    void prepare(const Variables& state, const PartialLossConstants& constants,
                 const MatrixXd& R_star0_inv, const SparseMatrixXd& W,
                 const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                 double lasso_lambda, double lasso_eps, int k);

    // The same with Br = R_star0_inv * r (r row k of R without entry k)
    // already formed.
    void prepare(const Variables& state, const PartialLossConstants& constants,
                 const MatrixXd& R_star0_inv, const VectorXd& Br, const SparseMatrixXd& W,
                 const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                 double lasso_lambda, double lasso_eps, int k);

    double operator()(double t) const;

    // Along the line, the Schur complement of cluster k is
    // schur0 + schur1 t + schur2 t^2 and its contrast A[k] - R[k, k] is
    // contrast0 + contrast1 t.
    struct Coefficients {
        double schur0, schur1, schur2, contrast0, contrast1;
    };
    Coefficients coefficients() const {
        return {schur0_, schur1_, schur2_, contrast0_, contrast1_};
    }

private:
    double trace0_ = 0.0, trace1_ = 0.0;
    double log_contrast_factor_ = 0.0;  // p[k] - 1
    double contrast0_ = 0.0, contrast1_ = 0.0;
    double schur0_ = 0.0, schur1_ = 0.0, schur2_ = 0.0;
    double lambda_ = 0.0;
    double lasso_lambda_ = 0.0;
    double lasso_eps_ = 0.0;
    double p_k_ = 0.0;
    // Pairs with cluster k: weight and the quadratic a + 2 b t + c t^2.
    std::vector<double> near_weight_, near_a_, near_b_, near_c_;
    // Other pairs: weight, the constant of D2_without_k, and the difference
    // R[j, k] - R[i, k] = x + t y.
    std::vector<double> far_weight_, far_e_, far_x_, far_y_;
    // Lasso: the weight of R[i, k] in the loss (2 L[i, k], or L[k, k] once)
    // and R[i, k] = x + t y.
    std::vector<double> lasso_weight_, lasso_x_, lasso_y_;
    VectorXd r_, dr_, Br_, Bdr_;
};

}  // namespace pelivar

#endif
