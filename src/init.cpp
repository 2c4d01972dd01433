// Registration of the package's .Call routines, kept at the top of src/ where
// R's tooling looks for a package's sources. Dynamic symbol lookup is
// switched off, so R finds a routine only through this table.

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "interface/routines.h"

namespace {

// Routines in their fixed order; each row: name, entry point, argument count.
const R_CallMethodDef call_routines[] = {
    {"_pelivar_pelfit", (DL_FUNC)&_pelivar_pelfit, 21},
    {"_pelivar_count_clusters", (DL_FUNC)&_pelivar_count_clusters, 2},
    {"_pelivar_find_subgraphs", (DL_FUNC)&_pelivar_find_subgraphs, 2},
    {"_pelivar_find_mst", (DL_FUNC)&_pelivar_find_mst, 1},
    {"_pelivar_median_distance", (DL_FUNC)&_pelivar_median_distance, 1},
    {"_pelivar_k_largest", (DL_FUNC)&_pelivar_k_largest, 2},
    {"_pelivar_compute_Theta", (DL_FUNC)&_pelivar_compute_Theta, 3},
    {"_pelivar_update_inverse", (DL_FUNC)&_pelivar_update_inverse, 3},
    {"_pelivar_scaled_squared_norms", (DL_FUNC)&_pelivar_scaled_squared_norms, 1},
    {"_pelivar_squared_norms", (DL_FUNC)&_pelivar_squared_norms, 1},
    {"_pelivar_fit_path", (DL_FUNC)&_pelivar_fit_path, 12},
    {NULL, NULL, 0}};

}  // namespace

extern "C" void R_init_pelivar(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
