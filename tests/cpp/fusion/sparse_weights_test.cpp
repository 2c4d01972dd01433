/*
 * Checks convert_to_sparse against a table of small key and weight lists written by hand. The
 * parameterised test turns each case into Eigen inputs, converts them and reads the result back as
 * a flat list, so positions, values, storage order and explicit zeros are compared in one step.
 */
#include "fusion/sparse_weights.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace pelivar {
namespace {

using Entry = std::tuple<int, int, double>;  // row, column, value

struct ConversionCase {
    std::string name;
    std::vector<std::vector<double>> key_rows;  // 2 (or more) rows of equal length
    std::vector<double> values;
    int size;
    std::vector<Entry> expected;  // in storage order
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
// bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

// Lists what is stored, column by column, so an explicit zero still appears and rows out of order
// within a column cause a mismatch.
std::vector<Entry> entries(const SparseMatrixXd& W) {
    std::vector<Entry> result;
    for (int n = 0; n < W.outerSize(); ++n)
        for (SparseMatrixXd::InnerIterator it(W, n); it; ++it)
            result.emplace_back(static_cast<int>(it.row()), n, it.value());
    return result;
}

class ConvertToSparse : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertToSparse, StoresExactlyTheExpectedEntries) {
    const ConversionCase& c = GetParam();
    const int rows = static_cast<int>(c.key_rows.size());
    // The first row sets the number of keys, so key_rows can't be empty and no later row may be
    // shorter.
    const int m = static_cast<int>(c.key_rows[0].size());
    MatrixXd keys(rows, m);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < m; ++i) keys(r, i) = c.key_rows[r][i];
    const VectorXd values = Eigen::Map<const VectorXd>(c.values.data(), c.values.size());

    const SparseMatrixXd W = convert_to_sparse(keys, values, c.size);
    EXPECT_EQ(W.rows(), c.size);
    EXPECT_EQ(W.cols(), c.size);
    EXPECT_TRUE(W.isCompressed());
    EXPECT_EQ(entries(W), c.expected);
}

// In TruncatedTowardZero the pair (1.9, 3.0) becomes (1, 3) and (-0.5, 2.99) becomes (0, 2).
// Column 2 is stored before column 3, so the second pair is expected first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertToSparse,
    ::testing::Values(
        ConversionCase{"DiagonalPairSkipped", {{2, 0}, {2, 1}}, {5.0, 1.0}, 3, {{0, 1, 1.0}}},
        ConversionCase{"TruncatedTowardZero", {{1.9, -0.5}, {3.0, 2.99}}, {1.0, 2.0}, 4,
                       {{0, 2, 2.0}, {1, 3, 1.0}}},
        ConversionCase{"DuplicatesSummed", {{0, 0}, {1, 1}}, {0.25, 0.5}, 2, {{0, 1, 0.75}}},
        ConversionCase{"ZeroWeightIsALink", {{0}, {1}}, {0.0}, 2, {{0, 1, 0.0}}},
        ConversionCase{"RowsAscendWithinColumn", {{3, 1, 2}, {0, 0, 0}}, {3.0, 1.0, 2.0}, 4,
                       {{1, 0, 1.0}, {2, 0, 2.0}, {3, 0, 3.0}}},
        ConversionCase{"NotSymmetrised", {{2}, {0}}, {1.5}, 3, {{2, 0, 1.5}}},
        ConversionCase{"NoKeys", {{}, {}}, {}, 3, {}},
        // Rows of keys after the second and values after the m-th are not read.
        ConversionCase{"ExtraRowsAndValuesIgnored", {{1, 0}, {0, 1}, {7, 7}}, {1.0, 2.0, 9.0}, 2,
                       {{1, 0, 1.0}, {0, 1, 2.0}}}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pelivar
