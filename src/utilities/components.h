#ifndef PELIVAR_UTILITIES_COMPONENTS_H
#define PELIVAR_UTILITIES_COMPONENTS_H

#include "state/types.h"

namespace pelivar {

// Connected components of the graph on 0..n-1 whose edges are the columns of
// E (rows 0 and 1 the endpoints). Preconditions: n >= 0; E has >= 2 rows when
// it has columns; every endpoint lies in 0..n-1.
int count_clusters(const MatrixXi& E, int n);
// Component label of every node, 0.. in order of first appearance.
VectorXi find_subgraphs(const MatrixXi& E, int n);

}  // namespace pelivar

#endif
