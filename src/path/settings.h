#ifndef PELIVAR_PATH_SETTINGS_H
#define PELIVAR_PATH_SETTINGS_H

// Every tuning constant of the path engine, with its default, in one place.
// Penalties, distances and losses are in the units of the fit (those of
// Problem::S).

namespace pelivar {

struct PathSettings {
    // Sweeps. A sweep that lowers the loss by at most conv_tol (relative)
    // asks for the duality gap, which decides convergence.
    double gss_tol = 1e-4;   // golden-section tolerance of a cluster update
    double conv_tol = 1e-7;
    int max_iter = 1000;     // sweeps per penalty value, fusion trials included
    int anderson_memory = 5; // sweeps mixed by Anderson acceleration

    // A fit is converged, and a solution certified, when its duality gap is
    // at most gap_tol times its loss.
    double gap_tol = 1e-7;

    // Fusions. Linked clusters within fusion_threshold are tried merged;
    // the merged fit stands when the multipliers of the merged links that
    // cancel its gradient have norm at most 1 + multiplier_tol (the fused
    // estimate is then the minimiser among estimates with the clusters
    // before). A fit whose gap stays above its tolerance (a stall) tries
    // the pairs within a wider threshold (10 times fusion_threshold)
    // merged, and, when tighter sweeps stall too, its nearest `stall_trials`
    // links one at a time.
    double fusion_threshold = -1.0;  // < 0: fusion_threshold_fraction of the median
                                     // distance between linked variables at the start
    double fusion_threshold_fraction = 1e-6;
    double multiplier_tol = 1e-6;
    int stall_trials = 1;

    // The automatic path: solutions at the penalties where the number of
    // clusters falls, each located to a relative precision of
    // fusion_precision; fusions closer to each other than that are reported
    // together. Steps between fusions grow by at most max_step (a factor),
    // and the path ends at end_clusters clusters (or at the number of
    // connected components of the weight graph).
    double fusion_precision = 1e-3;
    double max_step = 2.0;
    int end_clusters = 1;

    // The certificate of a solution: the duality gap of the variable-level
    // problem, which also detects clusters that should split.
    bool certify = true;

    // Threads the path may use: with more than one, the certificates are
    // computed on the others while the path goes on (the same results to the
    // last bit); 1 does everything in turn.
    int threads = 2;
};

}  // namespace pelivar

#endif
