/*
 * Runs the path fit and packs its outcome into plain R objects. The fit leaves a chain of
 * solutions and a vector of loss records. The chain is walked twice, first to size the matrices
 * and then to fill them, and the records are added to the finished list afterwards. The fit stays
 * a local until the conversion is done, so its nodes are released on return.
 */
#include "driver/result_list.h"

#include <string>

#include "driver/pelfit.h"

namespace pelivar {

Rcpp::List convert_to_RcppList(const LinkedList& list) {
    const int n = list.count;
    // Head and tail are dereferenced unchecked, hence the need for at least one solution. The
    // first solution sets the padded height, which suffices because counts do not grow.
    const Eigen::Index P = list.tail->u.size();
    const Eigen::Index K_max = list.head->R.rows();
    // Summed in 64 bits: the width of the R stack may exceed the int range,
    // which the wrap below reports as an R error.
    Eigen::Index K_sum = 0;
    for (const SolutionNode* node = list.head.get(); node; node = node->next.get()) {
        K_sum += node->cluster_count;
    }

    VectorXd lambdas(n);
    VectorXd losses(n);
    VectorXi counts(n);
    MatrixXi clusters(P, n);
    MatrixXd R_stack(K_max, K_sum);
    MatrixXd A_stack(K_max, n);

    // Next free column of the R stack, carried across solutions: with cluster counts 3 and 2, the
    // first fills columns 0 to 2 and the second columns 3 and 4, each of the latter with a zero
    // third row.
    Eigen::Index r = 0;
    int j = 0;
    for (const SolutionNode* node = list.head.get(); node; node = node->next.get(), ++j) {
        const int K_j = node->cluster_count;
        lambdas[j] = node->lambda;
        losses[j] = node->loss;
        counts[j] = K_j;
        clusters.col(j) = node->u;
        for (int c = 0; c < K_max; ++c) {
            if (c < K_j) {
                A_stack(c, j) = node->A[c];
                R_stack.col(r).head(K_j) = node->R.col(c);
                // The stack is allocated uninitialised, so the padding must be written; it has
                // length zero when K_j equals K_max.
                R_stack.col(r).tail(K_max - K_j).setZero();
                ++r;
            } else {
                A_stack(c, j) = 0.0;
            }
        }
    }
    clusters.array() += 1;

    return Rcpp::List::create(Rcpp::Named("clusters") = clusters, Rcpp::Named("R") = R_stack,
                              Rcpp::Named("A") = A_stack, Rcpp::Named("lambdas") = lambdas,
                              Rcpp::Named("losses") = losses,
                              Rcpp::Named("cluster_counts") = counts);
}

Rcpp::List pelfit(const MatrixXd& W_keys, const VectorXd& W_values, const MatrixXd& lasso_weights,
                  const MatrixXd& R, const VectorXd& A, const VectorXi& p, const VectorXi& u,
                  const MatrixXd& S, const VectorXd& lambdas, double lasso_lambda,
                  double lasso_eps, double fusion_threshold, double lambda_scale,
                  double lasso_scale, double gss_tol, double conv_tol, int max_iter,
                  bool store_all, bool use_mask, const MatrixXi& mask, int passthrough_int,
                  const SweepHook& after_sweep) {
    const PathFit fit =
        fit_path(W_keys, W_values, lasso_weights, R, A, p, u, S, lambdas, lasso_lambda, lasso_eps,
                 fusion_threshold, lambda_scale, lasso_scale, gss_tol, conv_tol, max_iter,
                 store_all, use_mask, mask, passthrough_int, after_sweep);

    Rcpp::List result = convert_to_RcppList(fit.solutions);

    const R_xlen_t N = static_cast<R_xlen_t>(fit.loss_records.size());
    Rcpp::List loss_progression(N);
    Rcpp::CharacterVector names(N);
    for (R_xlen_t i = 0; i < N; ++i) {
        loss_progression[i] = Rcpp::wrap(fit.loss_records[i]);
        names[i] = std::to_string(i + 1);
    }
    loss_progression.attr("names") = names;
    // Assignment under a name the list lacks appends the element last.
    result["loss_progression"] = loss_progression;
    return result;
}

}  // namespace pelivar
