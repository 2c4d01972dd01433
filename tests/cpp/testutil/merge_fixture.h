#ifndef PELIVAR_TESTUTIL_MERGE_FIXTURE_H
#define PELIVAR_TESTUTIL_MERGE_FIXTURE_H

// A positive definite clustered estimate whose fusion of clusters 0 and 1 is
// not: clusters of 2, 2 and 1 variables. Merging takes size-weighted means of
// the two within values and drops R[0, 1], which here holds the two blocks
// together; the merged Theta has an eigenvalue near -1.1.

#include "state/types.h"

namespace pelivar {
namespace testutil {

struct MergeFixture {
    MatrixXd R;
    VectorXd A;
    VectorXi p;
    VectorXi u;
};

inline MergeFixture unsafe_merge() {
    MergeFixture f;
    f.R.resize(3, 3);
    f.R << -0.486, -0.048, 0.358,  //
        -0.048, -0.944, -0.100,    //
        0.358, -0.100, -0.904;
    f.A.resize(3);
    f.A << 0.847, 1.304, 0.887;
    f.p.resize(3);
    f.p << 2, 2, 1;
    f.u.resize(5);
    f.u << 0, 0, 1, 1, 2;
    return f;
}

}  // namespace testutil
}  // namespace pelivar

#endif
