#ifndef PELIVAR_TESTUTIL_LOSS_CONSTANTS_H
#define PELIVAR_TESTUTIL_LOSS_CONSTANTS_H

// The constants of a cluster update, built from the state before the step as
// the Newton step builds them.

#include "objective/loss.h"
#include "state/clustered_matrix.h"
#include "state/types.h"
#include "state/variables.h"

namespace pelivar {
namespace testutil {

inline PartialLossConstants partial_loss_constants(const Variables& state, const MatrixXd& S,
                                                   int k) {
    PartialLossConstants constants;
    // D's pattern and order; off row and column k, the squared distance
    // without the one term that depends on cluster k.
    constants.D2_without_k = state.D;
    const double pk = static_cast<double>(state.p[k]);
    for (int i = 0; i < constants.D2_without_k.outerSize(); ++i) {
        for (SparseMatrixXd::InnerIterator it(constants.D2_without_k, i); it; ++it) {
            const int j = it.row();
            if (j == k || i == k) continue;
            it.valueRef() = square(it.value()) - pk * square(state.R(j, k) - state.R(i, k));
        }
    }
    constants.S_between = sum_multiple_selected_elements(S, state.u, state.p, k);
    constants.S_block = sum_selected_elements(S, state.u, state.p, k);
    constants.S_trace = partial_trace(S, state.u, k);
    return constants;
}

}  // namespace testutil
}  // namespace pelivar

#endif
