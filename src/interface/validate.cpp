/*
 * Compares sizes and values with bounds the caller passes and, at the first mismatch, builds a
 * message from the argument's name, what it holds and what was expected. The checks return nothing
 * and change nothing: one that returns has passed, and one that does not leaves through the
 * exception thrown by fail.
 */
#include "interface/validate.h"

#include <stdexcept>
#include <string>

namespace pelivar {
namespace validate {

namespace {

std::string shape(Eigen::Index rows, Eigen::Index cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// A template, so that the double and integer overloads of dims share one test and one wording.
template <typename Matrix>
void check_dims(const Matrix& X, const char* name, Eigen::Index rows, Eigen::Index cols) {
    if (X.rows() != rows || X.cols() != cols) {
        fail(std::string("`") + name + "` is " + shape(X.rows(), X.cols()) + "; expected " +
             shape(rows, cols));
    }
}

}  // namespace

void fail(const std::string& message) { throw std::invalid_argument(message); }

void dims(const MatrixXd& X, const char* name, Eigen::Index rows, Eigen::Index cols) {
    check_dims(X, name, rows, cols);
}

void dims(const MatrixXi& X, const char* name, Eigen::Index rows, Eigen::Index cols) {
    check_dims(X, name, rows, cols);
}

void square(const MatrixXd& X, const char* name) {
    if (X.rows() != X.cols()) {
        fail(std::string("`") + name + "` is " + shape(X.rows(), X.cols()) +
             "; expected a square matrix");
    }
}

void rows_cover_columns(const MatrixXd& X, const char* name) {
    if (X.rows() < X.cols()) {
        fail(std::string("`") + name + "` is " + shape(X.rows(), X.cols()) +
             "; expected at least as many rows as columns");
    }
}

void length(Eigen::Index actual, const char* name, Eigen::Index expected, const char* what) {
    if (actual != expected) {
        fail(std::string("`") + name + "` has length " + std::to_string(actual) + "; expected " +
             std::to_string(expected) + " (" + what + ")");
    }
}

// Positions are reported from one, as R counts, while values stay as given: (0, 3) with bounds
// 0..2 reports 3 at position 2. An empty vector passes whatever the bounds.
void index_range(const VectorXi& v, const char* name, int lo, int hi, const char* what) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (v[i] < lo || v[i] > hi) {
            std::string value = v[i] == Eigen::NumTraits<int>::lowest() ? std::string("NA")
                                                                        : std::to_string(v[i]);
            fail(std::string("`") + name + "` holds " + value + " at position " +
                 std::to_string(i + 1) + "; " + what + " must lie in " + std::to_string(lo) +
                 ".." + std::to_string(hi));
        }
    }
}

// The wide type takes a vector's size as a bound without narrowing. An integer NA keeps its value
// when widened, so the comparison with the lowest int still recognises it.
void scalar_range(long long value, const char* name, long long lo, long long hi) {
    if (value < lo || value > hi) {
        std::string shown = value == Eigen::NumTraits<int>::lowest() ? std::string("NA")
                                                                     : std::to_string(value);
        fail(std::string("`") + name + "` is " + shown + "; expected a value in " +
             std::to_string(lo) + ".." + std::to_string(hi));
    }
}

}  // namespace validate
}  // namespace pelivar
