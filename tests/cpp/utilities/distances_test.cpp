/*
 * Tests the column distances squared_norms, scaled_squared_norms, weights_Theta and
 * median_distance, together with the helpers median and k_largest. The distance tests compare the
 * results with d2_direct, a plain loop over the definition, or with small tables worked out by
 * hand. Scaling divides the squared distances by their mean over pairs of distinct columns, and
 * the weights are exponentials of that scaled table, so the tests build on one another in that
 * order. For k_largest, hand-worked cases fix the order of ties, while a property test checks the
 * selected values whatever the ties.
 */
#include "utilities/distances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace pelivar {
namespace {

// d2 written out from its definition: diagonals against each other, the rows
// of both columns except a and b.
double d2_direct(const MatrixXd& M, int a, int b) {
    // P comes from the columns because random_matrix returns two rows more than that. With P = 2
    // the loop adds nothing and the squared difference of the diagonals is the whole result.
    const int P = static_cast<int>(M.cols());
    double s = (M(a, a) - M(b, b)) * (M(a, a) - M(b, b));
    for (int m = 0; m < P; ++m) {
        if (m != a && m != b) s += (M(m, a) - M(m, b)) * (M(m, a) - M(m, b));
    }
    return s;
}

// Not symmetric, and with extra rows that must not be read.
MatrixXd random_matrix(int P, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    MatrixXd M(P + 2, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P + 2; ++i) M(i, j) = normal(rng);
    M.bottomRows(2).setConstant(1e6);
    return M;
}

// Takes the values row by row, as they are laid out at the call, and needs at least P * P of them.
MatrixXd from_rows(int P, std::initializer_list<double> values) {
    std::vector<double> v(values);
    MatrixXd M(P, P);
    for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j) M(i, j) = v[i * P + j];
    return M;
}

TEST(SquaredNorms, AgreeWithTheDefinitionOnRandomMatrices) {
    for (int P : {2, 3, 7}) {
        const MatrixXd M = random_matrix(P, 11 + P);
        const MatrixXd D2 = squared_norms(M);
        const MatrixXd scaled = scaled_squared_norms(M);
        ASSERT_EQ(D2.rows(), P);
        ASSERT_EQ(D2.cols(), P);
        double sum = 0.0;
        for (int i = 0; i < P; ++i) {
            EXPECT_EQ(D2(i, i), 0.0);
            for (int j = 0; j < i; ++j) {
                // The bound acts as an absolute one for small entries and a relative one for large
                // entries. The mirrored entry, in contrast, must be exactly equal.
                EXPECT_NEAR(D2(j, i), d2_direct(M, j, i), 1e-12 * (1 + D2(j, i)));
                EXPECT_EQ(D2(i, j), D2(j, i));
                sum += D2(j, i);
            }
        }
        // Each unordered pair was added once, so the divisor is P(P - 1)/2. The sum over the full
        // scaled table further down counts pairs twice and therefore divides by P(P - 1).
        const double mean = sum / (P * (P - 1) / 2);
        EXPECT_TRUE(scaled.isApprox(D2 / mean, 1e-14));
        // The off-diagonal entries of the scaled table average to one.
        EXPECT_NEAR(scaled.sum() / (P * (P - 1)), 1.0, 1e-13);
    }
}

TEST(SquaredNorms, WorkedExamples) {
    // Cross entries are left out: only the diagonals differ.
    const MatrixXd M2 = from_rows(2, {2, 1, 1, 3});
    // (2 - 3)^2 = 1 is the one distance, so the mean is 1 as well and scaling changes nothing.
    const MatrixXd expected2 = from_rows(2, {0, 1, 1, 0});
    EXPECT_EQ(squared_norms(M2), expected2);
    EXPECT_EQ(scaled_squared_norms(M2), expected2);
    EXPECT_EQ(median_distance(M2), 1.0);

    // The temporary vector lives until the end of this statement, long enough because assigning to
    // a MatrixXd copies the values out of the map. With an auto variable the expression would
    // refer to freed memory.
    const MatrixXd M3 = VectorXd::Map(std::vector<double>{0, 1, 4}.data(), 3).asDiagonal();
    const MatrixXd expected3 = from_rows(3, {0, 1, 16, 1, 0, 9, 16, 9, 0});
    EXPECT_EQ(squared_norms(M3), expected3);
    // The pairs give 1, 16 and 9, hence the mean 26/3. The distances are their roots 1, 4 and 3,
    // with median 3.
    EXPECT_TRUE(scaled_squared_norms(M3).isApprox(expected3 / (26.0 / 3.0), 1e-15));
    EXPECT_EQ(median_distance(M3), 3.0);
}

TEST(SquaredNorms, DegenerateInputsAreLeftUnscaled) {
    EXPECT_EQ(squared_norms(MatrixXd(0, 0)).size(), 0);
    EXPECT_EQ(scaled_squared_norms(MatrixXd(0, 0)).size(), 0);
    EXPECT_EQ(weights_Theta(MatrixXd(0, 0), 1.0).size(), 0);
    // A single column forms no pair, so there is no mean to divide by and the table stays zero.
    const MatrixXd one = MatrixXd::Constant(1, 1, 5.0);
    EXPECT_EQ(squared_norms(one), MatrixXd::Zero(1, 1));
    EXPECT_EQ(scaled_squared_norms(one), MatrixXd::Zero(1, 1));
    // Every column alike: mean 0, no division.
    for (const MatrixXd& M : {MatrixXd(2.5 * MatrixXd::Identity(4, 4)),
                              MatrixXd(MatrixXd::Constant(4, 4, -1.0))}) {
        // Columns a and b of the scaled identity differ in rows a and b alone. Those cross entries
        // are left out and the diagonals are equal, so the distance is zero.
        EXPECT_EQ(squared_norms(M), MatrixXd::Zero(4, 4));
        EXPECT_EQ(scaled_squared_norms(M), MatrixXd::Zero(4, 4));
    }
}

// On a table of zeros weights_Theta differs from scaled_squared_norms: it yields NaN everywhere,
// the diagonal included, where the other returns zeros.
TEST(WeightsTheta, ExponentOfTheScaledTable) {
    const MatrixXd M = random_matrix(5, 3);
    const double phi = 0.7;
    const MatrixXd scaled = scaled_squared_norms(M);
    const MatrixXd W = weights_Theta(M, phi);
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
            if (i == j) {
                // The diagonal is set to zero and does not follow the formula, which would give
                // exp(0) = 1.
                EXPECT_EQ(W(i, j), 0.0);
            } else {
                EXPECT_NEAR(W(i, j), std::exp(-phi * scaled(i, j)), 1e-15);
            }
        }
    }
    // A zero mean is divided by all the same.
    EXPECT_TRUE(weights_Theta(MatrixXd::Identity(3, 3), phi).array().isNaN().all());
}

TEST(Median, OddEvenSingleAndMissing) {
    struct Case {
        std::vector<double> x;
        double expected;
    };
    // An even count averages the two middle values: {2, 2, 1, 9, 9, 9} sorts to 1, 2, 2, 9, 9, 9
    // and gives (2 + 9)/2 = 5.5.
    const std::vector<Case> cases = {
        {{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{-7}, -7.0}, {{2, 2, 1, 9, 9, 9}, 5.5}};
    for (const Case& c : cases) {
        const VectorXd x = VectorXd::Map(c.x.data(), static_cast<Eigen::Index>(c.x.size()));
        const VectorXd before = x;
        EXPECT_EQ(median(x), c.expected);
        EXPECT_EQ(x, before);
    }
    EXPECT_TRUE(std::isnan(median(VectorXd(0))));
    // One NaN anywhere makes the result NaN. It has no place in a sorted order, so it must not be
    // left to the comparisons.
    VectorXd with_nan(4);
    with_nan << 1, std::nan(""), 3, 2;
    EXPECT_TRUE(std::isnan(median(with_nan)));
}

TEST(MedianDistance, AgreesWithSortedDistances) {
    // These sizes give 1, 3, 6 and 28 pairs, which covers both odd and even counts.
    for (int P : {2, 3, 4, 8}) {
        const MatrixXd M = random_matrix(P, 100 + P);
        std::vector<double> d;
        for (int i = 0; i < P; ++i)
            for (int j = 0; j < i; ++j) d.push_back(std::sqrt(d2_direct(M, j, i)));
        std::sort(d.begin(), d.end());
        const std::size_t n = d.size();
        // The roots are averaged, not the squares: for squares 1 and 9 the median is 2, not the
        // root of 5.
        const double expected = n % 2 ? d[n / 2] : 0.5 * (d[n / 2] + d[n / 2 - 1]);
        EXPECT_NEAR(median_distance(M), expected, 1e-12 * expected);
    }
    EXPECT_TRUE(std::isnan(median_distance(MatrixXd::Ones(1, 1))));
}

struct KLargestCase {
    std::vector<double> x;
    int k;
    std::vector<int> expected;
};

// Also names the cases in ctest, hence no spaces.
void PrintTo(const KLargestCase& c, std::ostream* os) {
    *os << "x=(";
    for (std::size_t i = 0; i < c.x.size(); ++i) *os << (i ? "," : "") << c.x[i];
    *os << "),k=" << c.k;
}

class KLargest : public ::testing::TestWithParam<KLargestCase> {};

// Expected positions count from 1. In {1, 7, 7} with k = 1, position 2 displaces position 1, but
// position 3 merely ties with it and stays out.
TEST_P(KLargest, FollowsTheHeapProcedure) {
    const KLargestCase& c = GetParam();
    const VectorXd x = VectorXd::Map(c.x.data(), static_cast<Eigen::Index>(c.x.size()));
    const VectorXi result = k_largest(x, c.k);
    EXPECT_EQ(std::vector<int>(result.data(), result.data() + result.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, KLargest,
    ::testing::Values(KLargestCase{{0.5, 2.0, 1.0, 2.5}, 2, {4, 2}},
                      KLargestCase{{0.5, 2.0, 1.0, 2.5}, 4, {4, 2, 3, 1}},
                      KLargestCase{{0.5, 2.0, 1.0, 2.5}, 0, {}},
                      KLargestCase{{}, 0, {}},
                      KLargestCase{{3.0}, 1, {1}},
                      // Ties: neither index order nor its reverse.
                      KLargestCase{{5, 5}, 2, {1, 2}},
                      KLargestCase{{1, 7, 7}, 2, {3, 2}},
                      KLargestCase{{9, 1, 9}, 2, {3, 1}},
                      KLargestCase{{1, 7, 7}, 1, {2}}));

// Positions drawn from a few values, so that ties are everywhere.
VectorXd tied_values(int n, unsigned seed) {
    std::mt19937 rng(seed);
    // Five levels are possible, so any vector longer than five must contain a tie.
    std::uniform_int_distribution<int> level(0, 4);
    VectorXd x(n);
    for (int i = 0; i < n; ++i) x[i] = level(rng);
    return x;
}

TEST(KLargest, SelectsTheLargestValuesInDecreasingOrder) {
    for (unsigned seed = 0; seed < 40; ++seed) {
        const int n = static_cast<int>(seed % 13);
        const VectorXd x = tied_values(n, seed);
        std::vector<double> sorted(x.data(), x.data() + n);
        std::sort(sorted.begin(), sorted.end(), std::greater<double>());
        // Starts at 0 and includes n, so selecting nothing and ranking the whole vector are both
        // covered, also for an empty x.
        for (int k = 0; k <= n; ++k) {
            const VectorXi idx = k_largest(x, k);
            ASSERT_EQ(idx.size(), k);
            std::vector<int> seen(idx.data(), idx.data() + k);
            std::sort(seen.begin(), seen.end());
            // Once sorted, a position returned twice would stand next to itself.
            EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
            for (int r = 0; r < k; ++r) {
                // The range is asserted before the position is used as an index. Values are
                // compared, not positions, so any order among ties passes here.
                ASSERT_GE(idx[r], 1);
                ASSERT_LE(idx[r], n);
                EXPECT_EQ(x[idx[r] - 1], sorted[r]);
            }
        }
    }
}

#if defined(__GLIBCXX__)
// The heap procedure is the one GNU's partial sort runs, so on that library
// the two agree on every tie.
TEST(KLargest, TieOrderMatchesThePartialSortOfTheStandardLibrary) {
    for (unsigned seed = 0; seed < 60; ++seed) {
        const int n = 1 + static_cast<int>(seed % 17);
        const VectorXd x = tied_values(n, 1000 + seed);
        for (int k = 0; k <= n; ++k) {
            std::vector<int> expected(n);
            std::iota(expected.begin(), expected.end(), 1);
            // The comparison is strict, as the algorithm requires, so equal values count as
            // equivalent and the procedure alone decides their order.
            std::partial_sort(expected.begin(), expected.begin() + k, expected.end(),
                              [&x](int a, int b) { return x[a - 1] > x[b - 1]; });
            // Whatever follows the first k is left in unspecified order and must not be compared.
            expected.resize(k);
            const VectorXi idx = k_largest(x, k);
            EXPECT_EQ(std::vector<int>(idx.data(), idx.data() + k), expected)
                << "seed " << seed << ", k " << k;
        }
    }
}
#endif

}  // namespace
}  // namespace pelivar
