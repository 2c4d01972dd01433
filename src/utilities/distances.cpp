#include "utilities/distances.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "state/clustered_matrix.h"

namespace pelivar {

namespace {

// The d2 table of M with the sum of its P(P-1)/2 distinct values, summed in
// the order of the loop. P >= 1.
MatrixXd squared_norms_with_sum(const MatrixXd& M, double& sum) {
    const int P = static_cast<int>(M.cols());
    MatrixXd D2(P, P);
    sum = 0.0;
    for (int i = 0; i < P; ++i) {
        for (int j = 0; j < i; ++j) {
            const double v = squared_norm_Theta(M, j, i);
            D2(j, i) = v;
            D2(i, j) = v;
            sum += v;
        }
        D2(i, i) = 0.0;
    }
    return D2;
}

// Mean over the P(P-1)/2 pairs; the pair count is formed as an integer product
// (wide enough not to overflow) before it turns into a double.
double mean_over_pairs(double sum, int P) {
    const long long twice_pairs = static_cast<long long>(P) * (P - 1);
    return sum / (static_cast<double>(twice_pairs) * 0.5);
}

}  // namespace

MatrixXd squared_norms(const MatrixXd& M) {
    if (M.cols() == 0) return MatrixXd(0, 0);
    double sum;
    return squared_norms_with_sum(M, sum);
}

MatrixXd scaled_squared_norms(const MatrixXd& M) {
    const int P = static_cast<int>(M.cols());
    if (P == 0) return MatrixXd(0, 0);
    double sum;
    MatrixXd D2 = squared_norms_with_sum(M, sum);
    const double mean = mean_over_pairs(sum, P);
    // A zero mean (all columns alike) or no pairs at all (P = 1, mean NaN)
    // leaves the table as it is.
    if (mean > 0.0) D2 /= mean;
    return D2;
}

MatrixXd weights_Theta(const MatrixXd& M, double phi) {
    const int P = static_cast<int>(M.cols());
    if (P == 0) return MatrixXd(0, 0);
    double sum;
    MatrixXd W = squared_norms_with_sum(M, sum);
    W /= mean_over_pairs(sum, P);
    for (int j = 0; j < P; ++j) {
        for (int i = 0; i < P; ++i) {
            if (i != j) W(i, j) = std::exp(-phi * W(i, j));
        }
    }
    return W;
}

double median(const VectorXd& x) {
    const Eigen::Index n = x.size();
    // As in R, a missing value makes the median missing; it also keeps NaN,
    // which has no place in a strict weak ordering, away from the sort.
    if (n == 0 || x.hasNaN()) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sorted(x.data(), x.data() + n);
    std::sort(sorted.begin(), sorted.end());
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
}

double median_distance(const MatrixXd& M) {
    const int P = static_cast<int>(M.cols());
    const long long pairs = (static_cast<long long>(P) * P - P) / 2;
    VectorXd distances(pairs);
    for (int i = 1; i < P; ++i) {
        const long long first = static_cast<long long>(i) * (i - 1) / 2;
        for (int j = 0; j < i; ++j) distances[first + j] = std::sqrt(squared_norm_Theta(M, j, i));
    }
    return median(distances);
}

VectorXi k_largest(const VectorXd& x, int k) {
    const int n = static_cast<int>(x.size());
    VectorXi idx(n);
    for (int t = 0; t < n; ++t) idx[t] = t + 1;

    // Heap order: index a precedes index b when x[a] > x[b], so the root of a
    // heap holds the index of its smallest value.
    auto value = [&x](int index) { return x[index - 1]; };

    // Moves the hole at h0 of the heap idx[0 .. L-1] down to a leaf along the
    // smaller children (the left child on a tie), then lets v rise back
    // towards h0 past parents of strictly greater value.
    auto sift = [&idx, &value](int h0, int L, int v) {
        int h = h0;
        while (h < (L - 1) / 2) {
            int child = 2 * h + 2;
            if (value(idx[child]) > value(idx[child - 1])) --child;
            idx[h] = idx[child];
            h = child;
        }
        if (L % 2 == 0 && h == (L - 2) / 2) {
            const int child = 2 * h + 1;
            idx[h] = idx[child];
            h = child;
        }
        const double xv = value(v);
        int parent = (h - 1) / 2;
        while (h > h0 && value(idx[parent]) > xv) {
            idx[h] = idx[parent];
            h = parent;
            parent = (h - 1) / 2;
        }
        idx[h] = v;
    };

    if (k >= 2) {
        for (int h = (k - 2) / 2; h >= 0; --h) sift(h, k, idx[h]);
    }
    if (k >= 1) {
        for (int t = k; t < n; ++t) {
            // Only a strictly greater value displaces the root.
            if (value(idx[t]) > value(idx[0])) {
                const int candidate = idx[t];
                idx[t] = idx[0];
                sift(0, k, candidate);
            }
        }
    }
    if (k >= 2) {
        for (int end = k - 1; end >= 1; --end) {
            const int v = idx[end];
            idx[end] = idx[0];
            sift(0, end, v);
        }
    }
    idx.conservativeResize(k);
    return idx;
}

}  // namespace pelivar
