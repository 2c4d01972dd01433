#include "update/wide_cholesky.h"

// Compiled for AVX2 and FMA by GCC on x86-64 only: the target pragma below
// applies to this file's own functions and to the templates it instantiates
// after it. The rest of the package, and every library header included
// before the pragma, keeps the baseline instruction set, so nothing that
// other files share (inline functions and templates of the standard
// library, merged by the linker) is ever compiled with the wider
// instructions. Eigen is included after the pragma under a name of its own
// (the macro below renames its namespace in this file), so that its
// templates instantiated here, which use the wider instructions, are never
// mistaken by the linker for those the other files instantiate.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__AVX2__)
#define PELIVAR_WIDE_KERNEL 1
#endif

#ifdef PELIVAR_WIDE_KERNEL

// Everything Eigen includes from the standard library, included first.
#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <immintrin.h>

namespace pelivar {

// From state/dense_kernels.h, which cannot be included here: it includes
// Eigen under its own name.
namespace dense_kernels {
bool vectorised_available();
}  // namespace dense_kernels

// Compiled for the baseline, before the pragma: it runs on any processor.
bool wide_cholesky_available() { return dense_kernels::vectorised_available(); }

namespace {

// n rounded up to a whole number of 4-double vectors.
int padded(int n) { return (n + 3) / 4 * 4; }

// The first 32-byte boundary at or after p.
double* aligned(double* p) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
    return p + ((32 - address % 32) % 32) / sizeof(double);
}

}  // namespace

std::size_t wide_cholesky_scratch(int n) {
    const std::size_t columns = static_cast<std::size_t>(n > 0 ? n : 0);
    return static_cast<std::size_t>(padded(n > 0 ? n : 0)) * (columns + 1) + 4;
}

}  // namespace pelivar

#pragma GCC target("avx2,fma")
// GCC's target pragma does not define the instruction-set macros in C++,
// and Eigen chooses its vector code by them.
#define __SSE3__ 1
#define __SSSE3__ 1
#define __SSE4_1__ 1
#define __SSE4_2__ 1
#define __AVX__ 1
#define __AVX2__ 1
#define __FMA__ 1
#define Eigen pelivar_wide_eigen
#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace pelivar {

bool wide_cholesky_solve(int n, const double* H, int ld, double* scratch, double* x) {
    namespace E = pelivar_wide_eigen;
    // Eigen sizes its blocks from the caches the first time it needs them;
    // done once here, so that two threads never do it at once.
    static std::once_flag caches;
    std::call_once(caches, [] { E::initParallel(); });
    // The factor and the right-hand side on 32-byte boundaries, every column
    // of the factor too: Eigen's loops over data that is not aligned to the
    // width of a vector start with scalar steps up to the first boundary, so
    // the order of a sum (and its rounding) would depend on where the
    // allocator put the data, and the same fit could differ from one run to
    // the next.
    const int ld_factor = padded(n);
    double* const factor = aligned(scratch);
    double* const rhs = factor + static_cast<std::size_t>(ld_factor) * n;
    E::Map<E::MatrixXd, E::Aligned32, E::OuterStride<>> L(factor, n, n, E::OuterStride<>(ld_factor));
    const E::Map<const E::MatrixXd, 0, E::OuterStride<>> A(H, n, n, E::OuterStride<>(ld));
    L.triangularView<E::Lower>() = A.triangularView<E::Lower>();
    // The index of the first pivot that is not positive, or -1.
    if (E::internal::llt_inplace<double, E::Lower>::blocked(L) >= 0) return false;
    E::Map<E::VectorXd, E::Aligned32> b(rhs, n);
    b = E::Map<const E::VectorXd>(x, n);
    L.triangularView<E::Lower>().solveInPlace(b);
    L.triangularView<E::Lower>().adjoint().solveInPlace(b);
    E::Map<E::VectorXd>(x, n) = b;
    return true;
}

}  // namespace pelivar

#else

namespace pelivar {

bool wide_cholesky_available() { return false; }

std::size_t wide_cholesky_scratch(int) { return 0; }

bool wide_cholesky_solve(int, const double*, int, double*, double*) { return false; }

}  // namespace pelivar

#endif
