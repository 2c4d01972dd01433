#ifndef PELIVAR_PATH_PATH_H
#define PELIVAR_PATH_PATH_H

// The path engine: solutions of the clustered model along a path of penalty
// values, every one the minimiser of its own objective (value_fit.h), with a
// certificate of how far its loss can be from the minimum over all estimates,
// clustered or not (duality_gap.h at the level of the variables).
//
// Two kinds of path:
//  - given penalty values, fitted in increasing order, each from the solution
//    of the one before (fusions are final along a path, so the order
//    matters); every value gives a solution;
//  - the automatic path: lambda = 0, then values that grow until the
//    estimate has settings.end_clusters clusters, with a solution at every
//    penalty where the number of clusters falls, located to a relative
//    precision of settings.fusion_precision (and one at every value whose
//    fit ran out of sweeps). A step that passes a fusion of one pair is
//    narrowed by fits with the pair merged, whose test says on which side
//    of the fusion they lie; one that passes a fusion of several is
//    narrowed by fits from the solution before (their penalties from the
//    distances of the last solutions, extrapolated to their fusion, else by
//    halving) until the solution before and the one after it lie within
//    that precision of each other. That solution is then moved up to where
//    all its merges are exact; where the minimiser made some of them well
//    below that, the clusters it has there are located as a fusion of their
//    own.

#include <functional>
#include <vector>

#include "path/value_fit.h"

namespace pelivar {

struct Solution {
    double lambda;
    MatrixXd R;
    VectorXd A;
    VectorXi u;
    double loss;
    double gap;                  // certificate: the duality gap over all estimates (NaN: not computed)
    double largest_multiplier;   // the certificate's longest multiplier of a link inside a cluster
    double clustering_gap;       // duality gap among estimates with the solution's clusters
    int sweeps;                  // sweeps spent at this value, fusion trials included
    int fusion_trials;
    bool converged;
    bool breakdown;
    std::vector<double> losses;  // loss at the start and after every kept move
};

struct PathResult {
    std::vector<Solution> solutions;
    int fits = 0;          // penalty values fitted, stored or not
    int sweeps = 0;        // sweeps in all
    bool stopped = false;  // the automatic path stopped short of end_clusters
};

// Called after every solution found, with the path so far. With more than
// one thread the certificates of the latest solutions may still be under
// way: their gap is NaN until the path returns.
using SolutionHook = std::function<void(const PathResult&)>;

// Both paths resolve the fusion threshold of the settings from `start` (see
// resolved_settings).

// The given penalty values (increasing, >= 0) from `start`.
PathResult given_path(const PathContext& context, const WarmState& start,
                      const std::vector<double>& lambdas, const SolutionHook& found = SolutionHook());

// The automatic path from `start` (every variable a cluster of its own).
PathResult automatic_path(const PathContext& context, const WarmState& start,
                          const SolutionHook& found = SolutionHook());

// The certificate of a solution: its duality gap at the level of the
// variables, and the longest multiplier of a link inside one of its clusters
// (above 1 where the cluster should split).
void certify(const PathContext& context, Solution& solution);

// The settings with the fusion threshold made explicit: a negative threshold
// becomes settings.fusion_threshold_fraction times the median distance
// between linked clusters of `start` (0 without links).
PathSettings resolved_settings(const PathSettings& settings, const WarmState& start);

// A penalty below the first fusion, estimated from the unpenalised solution
// (every variable its own cluster).
double first_lambda(const PathContext& context, const WarmState& unpenalised);

}  // namespace pelivar

#endif
