/*
 * Computes a symmetric matrix-vector product and a rank-two subtraction, choosing between two
 * implementations when the program runs. The preprocessor decides whether AVX2 code is built at
 * all; both branches define the same functions, so the two dispatchers at the end need no
 * conditions of their own. They ask vectorised_available before each call, because running the
 * vector code on a processor without these instructions would stop the program.
 */
#include "state/dense_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The vector code relies on the target attribute and the __builtin_cpu functions, which GCC and
// Clang provide.
#define PELIVAR_AVX2_KERNEL 1
#include <immintrin.h>
#else
#define PELIVAR_AVX2_KERNEL 0
#endif

namespace pelivar {

namespace dense_kernels {

void portable(VectorXd& y, const MatrixXd& A, const VectorXd& x) {
    // noalias lets Eigen write straight into y without a temporary, which gives wrong values if y
    // shares storage with x.
    y.noalias() = A * x;
}

void portable_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                       const VectorXd& b) {
    for (Eigen::Index j = 0; j < M.cols(); ++j) M.col(j) -= a[j] * u + b[j] * v;
}

#if PELIVAR_AVX2_KERNEL

namespace {

// y = A x from the lower triangle of A (column-major, n x n), two columns at
// a time: below the 2 x 2 diagonal block, each entry A[i, j] adds A[i, j] x[j]
// to y[i] and A[i, j] x[i] to y[j] (the latter gathered in a dot product).
__attribute__((target("avx2,fma"))) void lower_triangle_product(int n, const double* A,
                                                                 const double* x, double* y) {
    // Entries of y collect contributions from earlier columns before their own column is reached,
    // so they must all start at zero.
    for (int i = 0; i < n; ++i) y[i] = 0.0;
    int j = 0;
    for (; j + 1 < n; j += 2) {
        const double* a0 = A + static_cast<long>(j) * n;
        const double* a1 = a0 + n;
        const double x0 = x[j];
        const double x1 = x[j + 1];
        // The 2 x 2 diagonal block is done by hand. Its upper entry is never read; a0[j + 1]
        // serves for both off-diagonal positions.
        double t0 = a0[j] * x0 + a0[j + 1] * x1;
        double t1 = a0[j + 1] * x0 + a1[j + 1] * x1;
        const __m256d b0 = _mm256_set1_pd(x0);
        const __m256d b1 = _mm256_set1_pd(x1);
        __m256d d0 = _mm256_setzero_pd();
        __m256d d1 = _mm256_setzero_pd();
        int i = j + 2;
        // Loads are unaligned because i starts at j + 2, wherever that falls. With n = 7 and j =
        // 0, one pass covers rows 2 to 5 and row 6 is left to the scalar loop.
        for (; i + 4 <= n; i += 4) {
            const __m256d c0 = _mm256_loadu_pd(a0 + i);
            const __m256d c1 = _mm256_loadu_pd(a1 + i);
            const __m256d xi = _mm256_loadu_pd(x + i);
            __m256d yi = _mm256_loadu_pd(y + i);
            yi = _mm256_fmadd_pd(c0, b0, yi);
            yi = _mm256_fmadd_pd(c1, b1, yi);
            _mm256_storeu_pd(y + i, yi);
            d0 = _mm256_fmadd_pd(c0, xi, d0);
            d1 = _mm256_fmadd_pd(c1, xi, d1);
        }
        // _mm256_store_pd requires 32-byte alignment, hence the alignas.
        alignas(32) double s0[4];
        alignas(32) double s1[4];
        _mm256_store_pd(s0, d0);
        _mm256_store_pd(s1, d1);
        t0 += (s0[0] + s0[1]) + (s0[2] + s0[3]);
        t1 += (s1[0] + s1[1]) + (s1[2] + s1[3]);
        for (; i < n; ++i) {
            y[i] += a0[i] * x0 + a1[i] * x1;
            t0 += a0[i] * x[i];
            t1 += a1[i] * x[i];
        }
        // Added rather than assigned, since y[j] and y[j + 1] already hold the parts from the
        // columns to the left.
        y[j] += t0;
        y[j + 1] += t1;
    }
    // When n is odd, the last column has only its diagonal entry left; earlier columns have
    // already added the rest of that row.
    if (j < n) y[j] += A[static_cast<long>(j) * n + j] * x[j];
}

// M -= u a^T + v b^T (column-major, n x n), column by column.
__attribute__((target("avx2,fma"))) void rank_two_update(int n, double* M, const double* u,
                                                          const double* a, const double* v,
                                                          const double* b) {
    for (int j = 0; j < n; ++j) {
        double* m = M + static_cast<long>(j) * n;
        // The factors are negated so that a fused multiply-add performs the subtraction.
        const __m256d aj = _mm256_set1_pd(-a[j]);
        const __m256d bj = _mm256_set1_pd(-b[j]);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            __m256d mi = _mm256_loadu_pd(m + i);
            mi = _mm256_fmadd_pd(_mm256_loadu_pd(u + i), aj, mi);
            mi = _mm256_fmadd_pd(_mm256_loadu_pd(v + i), bj, mi);
            _mm256_storeu_pd(m + i, mi);
        }
        // This loop rounds differently from the fused one above, so after a symmetric update
        // mirrored entries can differ in their last bits. The vector product is unaffected, as it
        // reads one triangle only.
        for (; i < n; ++i) m[i] -= a[j] * u[i] + b[j] * v[i];
    }
}

bool detect() {
    // Makes the feature query valid even if it is first reached from a static initialiser.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

bool vectorised_available() {
    // A local static is initialised once, even with several threads, so later calls only read the
    // stored answer.
    static const bool available = detect();
    return available;
}

void vectorised(VectorXd& y, const MatrixXd& A, const VectorXd& x) {
    const int n = static_cast<int>(A.rows());
    // Must precede y.data(), since resizing can move the storage.
    y.resize(n);
    lower_triangle_product(n, A.data(), x.data(), y.data());
}

void vectorised_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                         const VectorXd& b) {
    // The row count also serves as column count and column stride, so M must be square.
    rank_two_update(static_cast<int>(M.rows()), M.data(), u.data(), a.data(), v.data(), b.data());
}

#else

bool vectorised_available() { return false; }

// Without the vector code these names forward to the portable kernels, so callers still link and
// get the same results.
void vectorised(VectorXd& y, const MatrixXd& A, const VectorXd& x) { portable(y, A, x); }

void vectorised_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                         const VectorXd& b) {
    portable_rank_two(M, u, a, v, b);
}

#endif

}  // namespace dense_kernels

void subtract_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                       const VectorXd& b) {
    if (dense_kernels::vectorised_available()) {
        dense_kernels::vectorised_rank_two(M, u, a, v, b);
    } else {
        dense_kernels::portable_rank_two(M, u, a, v, b);
    }
}

void symmetric_product(VectorXd& y, const MatrixXd& A, const VectorXd& x) {
    if (dense_kernels::vectorised_available()) {
        dense_kernels::vectorised(y, A, x);
    } else {
        dense_kernels::portable(y, A, x);
    }
}

}  // namespace pelivar
