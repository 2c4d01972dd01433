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

bool wide_cholesky_solve(int n, const double* H, int ld, double* factor, double* x) {
    namespace E = pelivar_wide_eigen;
    // Eigen sizes its blocks from the caches the first time it needs them;
    // done once here, so that two threads never do it at once.
    static std::once_flag caches;
    std::call_once(caches, [] { E::initParallel(); });
    E::Map<E::MatrixXd> L(factor, n, n);
    const E::Map<const E::MatrixXd, 0, E::OuterStride<>> A(H, n, n, E::OuterStride<>(ld));
    L.triangularView<E::Lower>() = A.triangularView<E::Lower>();
    // The index of the first pivot that is not positive, or -1.
    if (E::internal::llt_inplace<double, E::Lower>::blocked(L) >= 0) return false;
    E::Map<E::VectorXd> b(x, n);
    L.triangularView<E::Lower>().solveInPlace(b);
    L.triangularView<E::Lower>().adjoint().solveInPlace(b);
    return true;
}

}  // namespace pelivar

#else

namespace pelivar {

bool wide_cholesky_available() { return false; }

bool wide_cholesky_solve(int, const double*, int, double*, double*) { return false; }

}  // namespace pelivar

#endif
