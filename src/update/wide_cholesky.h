#ifndef PELIVAR_UPDATE_WIDE_CHOLESKY_H
#define PELIVAR_UPDATE_WIDE_CHOLESKY_H

// The Cholesky solve of a cluster update with 256-bit vector instructions.
//
// Most cluster updates solve their Newton system by a Cholesky factorisation
// of the (K + 1) x (K + 1) Hessian, the largest single cost of a sweep once K
// is in the hundreds. The package is compiled for the baseline of its
// platform (SSE2 on x86-64), which leaves half the width of today's
// processors unused; this kernel is the same blocked factorisation compiled
// for AVX2 and FMA, used only where the processor has them (checked once, at
// run time, as for the kernels of state/dense_kernels.h). It agrees with the
// baseline solve to rounding (the order of the sums differs), and is 1.4
// times as fast at n = 100 and 1.6 times at 200.
//
// The Newton step on the moves of groups of clusters (path/group_moves.h)
// solves its system with the same kernel.
//
// Everywhere else (another processor, compiler or architecture, or a build
// for AVX2 already) wide_cholesky_available() is false and the callers keep
// the baseline solve.

#include <cstddef>

namespace pelivar {

// Whether wide_cholesky_solve may be called on this processor.
bool wide_cholesky_available();

// The length of the scratch space wide_cholesky_solve needs for n x n.
std::size_t wide_cholesky_scratch(int n);

// Factorises the symmetric positive definite n x n matrix whose lower
// triangle is read from H (column-major, leading dimension ld) and
// overwrites x (length n) with H^-1 x; `scratch` holds
// wide_cholesky_scratch(n) doubles (at any address: the factor is placed on
// 32-byte boundaries within it, so that the result does not depend on where
// the memory lies). False, with x unspecified, when the factorisation meets
// a pivot that is not positive (H not positive definite to rounding). Never
// call it when wide_cholesky_available() is false.
bool wide_cholesky_solve(int n, const double* H, int ld, double* scratch, double* x);

}  // namespace pelivar

#endif
