#include "update/newton_descent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "objective/gradient.h"
#include "objective/hessian.h"
#include "objective/loss.h"
#include "testutil/brute_force_loss.h"
#include "testutil/objective_problem.h"
#include "testutil/reference_hessian.h"

namespace pelivar {
namespace {

using testutil::dropped_inverse;
using testutil::ObjectiveProblem;
using testutil::random_problem;

constexpr double lambda = 0.2;
constexpr double lasso_lambda = 0.05;
constexpr double eps = 1e-2;
constexpr double gss_tol = 1e-6;

// The change of cluster k between two states, in the layout of gradient.
VectorXd change_of_cluster(const Variables& before, const Variables& after, int k) {
    const int K = static_cast<int>(before.R.cols());
    VectorXd change(K + 1);
    change[0] = after.A[k] - before.A[k];
    change.tail(K) = after.R.col(k) - before.R.col(k);
    return change;
}

// Newton direction by a full-pivoting LU, independent of the solver in use.
VectorXd reference_direction(const ObjectiveProblem& p, const MatrixXd& B, int k) {
    const VectorXd g = gradient(p.state, B, p.S, p.W, p.L, lambda, lasso_lambda, eps, k);
    const MatrixXd H = hessian(p.state, B, p.S, p.W, p.L, lambda, lasso_lambda, eps, k);
    return -H.fullPivLu().solve(g);
}

// Step length t with change = t * d, and how far change is from that line.
std::pair<double, double> fit_step(const VectorXd& change, const VectorXd& d) {
    const double t = change.dot(d) / d.squaredNorm();
    return {t, (change - t * d).norm()};
}

void descend(Variables& state, const ObjectiveProblem& p, const MatrixXd& B, int k,
             bool use_mask = false, const MatrixXi& mask = MatrixXi()) {
    Newton_descent(state, B, p.S, p.W, p.L, lambda, lasso_lambda, eps, k, gss_tol, use_mask,
                   mask, 0);
}

void expect_state_consistent(const Variables& state, const ObjectiveProblem& p) {
    EXPECT_EQ(state.R, state.R.transpose());
    const Variables fresh(state.R, state.A, p.W, state.p, state.u);
    EXPECT_LE((state.R_star - fresh.R_star).norm(), 1e-14 * fresh.R_star.norm());
    EXPECT_LE((MatrixXd(state.D) - MatrixXd(fresh.D)).norm(), 1e-10 * (1.0 + fresh.D.norm()));
}

struct DescentCase {
    int K;
    int k;
    unsigned seed;
};

void PrintTo(const DescentCase& c, std::ostream* os) {
    *os << "K = " << c.K << ", k = " << c.k << ", seed " << c.seed;
}

class NewtonDescent : public ::testing::TestWithParam<DescentCase> {};

// K = 19 solves a 20 x 20 system by QR, K = 20 a 21 x 21 system by LDLT; both
// must give the Newton direction of a reference solve.
TEST_P(NewtonDescent, TakesADampedNewtonStepThatLowersTheLoss) {
    const DescentCase& c = GetParam();
    std::vector<int> sizes(c.K);
    for (int i = 0; i < c.K; ++i) sizes[i] = 1 + (i * 7 + static_cast<int>(c.seed)) % 3;
    const ObjectiveProblem p = random_problem(sizes, c.seed);
    const MatrixXd B = dropped_inverse(p.state.R_star, c.k);
    const VectorXd d = reference_direction(p, B, c.k);

    Variables state = p.state;
    descend(state, p, B, c.k);

    const double before = loss_complete(p.state, p.S, p.W, p.L, lambda, lasso_lambda, eps);
    const double after = loss_complete(state, p.S, p.W, p.L, lambda, lasso_lambda, eps);
    EXPECT_LT(after, before);
    const auto brute = [&](const Variables& s) {
        return testutil::brute_force_loss(s.R, s.A, s.u, p.S, p.W, p.L, lambda, lasso_lambda, eps);
    };
    EXPECT_LT(brute(state), brute(p.state));

    const auto [t, off_line] = fit_step(change_of_cluster(p.state, state, c.k), d);
    EXPECT_GT(t, 0.0);
    EXPECT_LE(t, 2.0);
    EXPECT_LE(off_line, 1e-8 * t * d.norm());

    // Only cluster k moves.
    const int K = c.K;
    for (int j = 0; j < K; ++j) {
        if (j == c.k) continue;
        EXPECT_EQ(state.A[j], p.state.A[j]);
        for (int i = 0; i < K; ++i) {
            if (i != c.k) {
                EXPECT_EQ(state.R(i, j), p.state.R(i, j));
            }
        }
    }
    expect_state_consistent(state, p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NewtonDescent,
                         ::testing::Values(DescentCase{1, 0, 1u}, DescentCase{2, 1, 2u},
                                           DescentCase{5, 2, 3u}, DescentCase{19, 7, 4u},
                                           DescentCase{19, 18, 5u}, DescentCase{20, 0, 6u},
                                           DescentCase{20, 13, 7u}, DescentCase{24, 5, 8u}));

// Masks freeze entries of row k. S is scaled so that the masked Newton step
// lowers A[k] (scale 4) or raises it (scale 0.05): with the whole row frozen,
// a lower A[k] makes the Schur complement fall linearly, and only the root of
// that line lets the step through.
struct MaskCase {
    const char* name;
    double S_scale;
    int A_direction;  // sign of the masked direction's A[k] entry, 0 if either
    bool freeze_row;  // every entry of column k of the mask is 0
    int extra;        // the mask has this many more rows and columns than K
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class NewtonDescentMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(NewtonDescentMask, FrozenEntriesKeepTheirValues) {
    const MaskCase& c = GetParam();
    const int k = 2;
    ObjectiveProblem p = random_problem({3, 2, 4, 2, 3}, 51u);
    p.S *= c.S_scale;
    const int K = 5;
    const MatrixXd B = dropped_inverse(p.state.R_star, k);

    MatrixXi mask = MatrixXi::Ones(K + c.extra, K + c.extra);
    if (c.freeze_row) {
        mask.col(k).setZero();
    } else {
        mask(k, k) = 0;
        mask(0, k) = 0;
    }
    VectorXd d = reference_direction(p, B, k);
    for (int j = 0; j < K; ++j)
        if (mask(j, k) == 0) d[1 + j] = 0.0;
    if (c.A_direction != 0) {
        ASSERT_EQ(d[0] > 0, c.A_direction > 0);
    }

    Variables state = p.state;
    descend(state, p, B, k, true, mask);

    EXPECT_LT(loss_complete(state, p.S, p.W, p.L, lambda, lasso_lambda, eps),
              loss_complete(p.state, p.S, p.W, p.L, lambda, lasso_lambda, eps));
    const VectorXd change = change_of_cluster(p.state, state, k);
    for (int j = 0; j < K; ++j) {
        if (mask(j, k) == 0) {
            EXPECT_EQ(change[1 + j], 0.0) << "R[k, " << j << "]";
        }
    }
    EXPECT_NE(change[0], 0.0);
    EXPECT_EQ(change[0] > 0, d[0] > 0);
    const auto [t, off_line] = fit_step(change, d);
    EXPECT_GT(t, 0.0);
    EXPECT_LE(off_line, 1e-8 * t * d.norm());
    expect_state_consistent(state, p);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, NewtonDescentMask,
    ::testing::Values(MaskCase{"RowFrozenALowered", 4.0, -1, true, 0},
                      MaskCase{"RowFrozenARaised", 0.05, +1, true, 0},
                      MaskCase{"DiagonalAndOneEntry", 1.0, 0, false, 0},
                      // The path keeps the mask it started with after fusions.
                      MaskCase{"LargerThanK", 1.0, 0, false, 2},
                      MaskCase{"RowFrozenLargerThanK", 4.0, -1, true, 3}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(NewtonDescentEdgeCases, SingletonKeepsItsWithinValue) {
    const int k = 1;
    const ObjectiveProblem p = random_problem({3, 1, 2, 4}, 61u);
    const MatrixXd B = dropped_inverse(p.state.R_star, k);
    Variables state = p.state;
    descend(state, p, B, k);
    EXPECT_NEAR(state.R(k, k), p.state.R(k, k), 1e-12);
    EXPECT_NE(state.A[k], p.state.A[k]);
    EXPECT_NE(state.R(0, k), p.state.R(0, k));
}

TEST(NewtonDescentEdgeCases, StateOnTheBoundaryIsNotTurnedIntoNan) {
    // A[k] = R[k, k] in a cluster of three: gradient and Hessian are infinite,
    // and the solve gives a direction of NaN. The state must be left as it
    // was.
    const int k = 0;
    const ObjectiveProblem base = random_problem({3, 2, 2}, 71u);
    VectorXd A = base.state.A;
    A[k] = base.state.R(k, k);
    ObjectiveProblem p{Variables(base.state.R, A, base.W, base.state.p, base.state.u), base.S,
                       base.W, base.L};
    const MatrixXd B = dropped_inverse(p.state.R_star, k);
    ASSERT_FALSE(gradient(p.state, B, p.S, p.W, p.L, lambda, lasso_lambda, eps, k).allFinite());

    Variables state = p.state;
    descend(state, p, B, k);
    EXPECT_EQ(state.R, p.state.R);
    EXPECT_EQ(state.A, p.state.A);
    EXPECT_FALSE(MatrixXd(state.D).hasNaN());
}

}  // namespace
}  // namespace pelivar

namespace pelivar {
namespace {

// A lasso fit whose estimate is sparse: most values of row k sit inside the
// smoothing interval, where the lasso's curvature dwarfs the rest of the
// Hessian. The direction then comes from conjugate gradients preconditioned
// by the free block; it must be the Newton direction of a dense solve.
TEST(NewtonDescentLasso, SparseRowsGiveTheDirectionOfTheDenseSolve) {
    for (int K : {30, 60}) {
        for (int k : {0, 17}) {
            std::vector<int> sizes(K, 1);
            sizes[3] = 2;
            ObjectiveProblem p = random_problem(sizes, 90u + K);
            // keep every fifth value between clusters, put the others inside
            // a narrow smoothing interval
            const double narrow = 1e-5;
            MatrixXd R = p.state.R;
            for (int j = 0; j < K; ++j)
                for (int i = 0; i < K; ++i)
                    if (i != j && (i + j) % 5 != 0) R(i, j) = 0.1 * ((i * j) % 7 - 3) * narrow;
            p = ObjectiveProblem{Variables(R, p.state.A, p.W, p.state.p, p.state.u), p.S, p.W,
                                 p.L};
            const double strong_lasso = 0.5;
            const MatrixXd B = dropped_inverse(p.state.R_star, k);
            const VectorXd g =
                gradient(p.state, B, p.S, p.W, p.L, lambda, strong_lasso, narrow, k);
            const MatrixXd H = testutil::reference_hessian(p.state, B, p.S, p.W, p.L, lambda,
                                                           strong_lasso, narrow, k);
            const VectorXd d = -H.fullPivLu().solve(g);

            Variables state = p.state;
            NewtonWorkspace work;
            Newton_descent(state, B, p.S, p.W, p.L, lambda, strong_lasso, narrow, k, gss_tol, false,
                           MatrixXi(), 0, work);
            ASSERT_GT(work.held.size(), 0.25 * (K + 1)) << "the case must take the iterative path";
            EXPECT_LE((work.d - d).norm(), 1e-9 * d.norm()) << "K " << K << ", k " << k;
            const double before =
                loss_complete(p.state, p.S, p.W, p.L, lambda, strong_lasso, narrow);
            EXPECT_LT(loss_complete(state, p.S, p.W, p.L, lambda, strong_lasso, narrow), before);
        }
    }
}

}  // namespace
}  // namespace pelivar

namespace pelivar {
namespace {

// Away from fusions and without the lasso holding entries, the direction
// comes from conjugate gradients preconditioned by the Hessian of
// -log det Theta, or by the diagonal of H where the penalties' curvature
// dominates, with H never formed: it must be the Newton direction of a dense
// solve of the reference Hessian, for singletons and larger clusters, with
// and without the lasso's curvature.
TEST(NewtonDescentLogDet, IterativeDirectionIsTheDenseSolve) {
    struct Case {
        int K;
        int k;
        int size_of_k;
        double lambda;
        double lasso_lambda;
        Solver solver;
    };
    const Solver M = Solver::log_det_cg;
    const Solver diagonal = Solver::jacobi_cg;
    const Case cases[] = {{60, 0, 1, 0.05, 0.0, M},      {60, 31, 1, 0.05, 0.0, M},
                          {60, 29, 3, 0.01, 0.0, M},     {90, 44, 2, 0.01, 0.01, M},
                          {90, 7, 1, 0.0, 0.0, M},       {90, 29, 2, 0.1, 0.0, diagonal},
                          {90, 44, 2, 0.1, 0.0, diagonal}, {90, 44, 2, 0.1, 0.01, diagonal}};
    for (const Case& c : cases) {
        std::vector<int> sizes(c.K, 1);
        sizes[c.k] = c.size_of_k;
        sizes[(c.k + 5) % c.K] = 2;
        const ObjectiveProblem p = random_problem(sizes, 300u + c.K + c.k);
        const MatrixXd B = dropped_inverse(p.state.R_star, c.k);
        const double wide = 1e-2;
        const VectorXd g =
            gradient(p.state, B, p.S, p.W, p.L, c.lambda, c.lasso_lambda, wide, c.k);
        const MatrixXd H = testutil::reference_hessian(p.state, B, p.S, p.W, p.L, c.lambda,
                                                       c.lasso_lambda, wide, c.k);
        const VectorXd d = -H.fullPivLu().solve(g);

        Variables state = p.state;
        NewtonWorkspace work;
        Newton_descent(state, B, p.S, p.W, p.L, c.lambda, c.lasso_lambda, wide, c.k, gss_tol,
                       false, MatrixXi(), 0, work);
        ASSERT_EQ(work.solver, c.solver)
            << "the case must take its iterative path: K " << c.K << ", k " << c.k
            << ", lambda " << c.lambda;
        EXPECT_LE((work.d - d).norm(), 1e-9 * d.norm()) << "K " << c.K << ", k " << c.k;
        EXPECT_LT(loss_complete(state, p.S, p.W, p.L, c.lambda, c.lasso_lambda, wide),
                  loss_complete(p.state, p.S, p.W, p.L, c.lambda, c.lasso_lambda, wide));
    }
}

}  // namespace
}  // namespace pelivar
