#ifndef PELIVAR_INTERFACE_VALIDATE_H
#define PELIVAR_INTERFACE_VALIDATE_H

// Checks made by the call frames before a worker runs. Workers trust their
// inputs; these checks are what stands between a malformed call from R and an
// out-of-bounds access that would abort the user's R session. Each throws
// std::invalid_argument with a message naming the argument, which the frame
// turns into an ordinary R error. Values (NaN, infinities) are not policed.

#include <string>

#include "state/types.h"

namespace pelivar {
namespace validate {

// `name` must have exactly `rows` rows and `cols` columns.
void dims(const MatrixXd& X, const char* name, Eigen::Index rows, Eigen::Index cols);
void dims(const MatrixXi& X, const char* name, Eigen::Index rows, Eigen::Index cols);

// `name` must be square.
void square(const MatrixXd& X, const char* name);

// `name` must have at least as many rows as columns (read as a square matrix
// of the order of its columns).
void rows_cover_columns(const MatrixXd& X, const char* name);

// `name` must have exactly `expected` entries; `what` says what they stand for
// ("one per cluster").
void length(Eigen::Index actual, const char* name, Eigen::Index expected, const char* what);

// Every entry of `name` must lie in lo..hi.
void index_range(const VectorXi& v, const char* name, int lo, int hi, const char* what);

// A single integer in lo..hi.
void scalar_range(long long value, const char* name, long long lo, long long hi);

// Throws std::invalid_argument with the given message.
[[noreturn]] void fail(const std::string& message);

}  // namespace validate
}  // namespace pelivar

#endif
