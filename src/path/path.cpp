#include "path/path.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "path/duality_gap.h"
#include "path/lasso_start.h"
#include "state/clustered_matrix.h"

namespace pelivar {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The unpenalised solution's distances say where the first fusion comes
// (first_lambda); the path starts at this fraction of it.
constexpr double first_step_fraction = 0.4;

// Fits past a located fusion, at most, to find where its merges are exact
// (confirm_fusion).
constexpr int confirmation_steps = 20;

// The fits that only lead the way to a solution (steps of the walk between
// fusions and to a given value, probes that narrow a fusion's bracket)
// spend at most a fifth of max_iter, and never fewer than walk_sweeps
// sweeps (all of max_iter when that is less). Just below a fusion of many
// clusters at once the sweeps crawl, and such a fit can spend the whole of
// max_iter short of its tolerance with every merge refused: it ends unmerged
// either way, and the sweeps past the first fifth bought nothing. A fit that
// merges is converged whatever its budget (a merge stands only on a
// converged trial), but a fit past a fusion may need many sweeps to find
// it: one cut short is taken for one before the fusion, which then comes
// out late. On the fits measured, those that converged needed up to 184
// sweeps; a floor of 100 already moved a fusion of 100 variables 0.8% late.
// The fits at given values and those that confirm a fusion keep the whole
// budget.
//
// Next to a fusion of many clusters the forecast comes early again and
// again, and the walk steps by little more than the precision, each fit
// running out of sweeps: on the benchmark's block data at P = 200, runs of 7 and 10 such
// steps, a fifth of the path's sweeps, while the first fit past each fusion
// merged within 4 and 41 sweeps. Walk fits after one that ran out given 50
// or 100 sweeps took 17,689 and 16,192 sweeps against 17,373 there, with 70
// and 72 solutions against 72 (five and two counts lost, three and two
// found), and 50 took 5,988 against 5,711 at P = 100.
constexpr int walk_budget_divisor = 5;
constexpr int walk_sweeps = 200;

int walk_budget(const PathSettings& settings) {
    return std::min(settings.max_iter,
                    std::max(walk_sweeps, settings.max_iter / walk_budget_divisor));
}

// After this many steps in a row without a fusion, the largest step factor is
// squared: weakly linked clusters fuse only at far larger penalties.
constexpr int idle_steps_before_growth = 4;

// A fit of the path, kept for guesses and forecasts.
struct PathPoint {
    double lambda;
    WarmState estimate;
};

bool same_clusters(const WarmState& a, const WarmState& b) {
    return a.cluster_count() == b.cluster_count() && a.vars.u == b.vars.u;
}

// The guess at `lambda` from the secant through the last two points, when
// they share their clusters: along a stretch without fusions the solution
// moves smoothly with lambda.
//
// Before a fusion of many clusters the secant often brings the pairs about
// to meet far closer than the fit leaves them. Guesses kept from that (the
// secant shortened until no linked pair falls below 0.1 or 0.3 of its
// distance, or never longer than the last step) took as many sweeps or more
// on the benchmark's block data at P = 100: 5,739, 6,529 and 6,273 against
// 5,711. Without a guess those fits crawl as well: at P = 200, 14 of the 17
// walk fits that ran out of sweeps did so again from the last point alone.
std::unique_ptr<WarmState> secant_guess(const std::vector<PathPoint>& points, double lambda) {
    const std::size_t n = points.size();
    if (n < 2) return nullptr;
    const PathPoint& a = points[n - 2];
    const PathPoint& b = points[n - 1];
    if (!same_clusters(a.estimate, b.estimate) || !(b.lambda > a.lambda)) return nullptr;
    const double ratio = (lambda - b.lambda) / (b.lambda - a.lambda);
    const VectorXd x_b = to_vector(b.estimate.vars);
    const VectorXd x_a = to_vector(a.estimate.vars);
    return std::make_unique<WarmState>(from_vector(x_b + ratio * (x_b - x_a), b.estimate));
}

// Where a distance that falls through d_1 > d_2 > d_3 at lambda_1 < lambda_2 <
// lambda_3 reaches 0, if it follows c (lambda* - lambda)^a with 1/2 <= a <= 4
// (clusters that fuse alone close in about linearly, a = 1; a group of
// clusters that fuses all at once closes in faster, about as a square);
// +Inf when no such curve passes through the three.
double power_law_zero(const double* lambda, const double* d) {
    const double r1 = std::log(d[0] / d[1]);
    const double r2 = std::log(d[1] / d[2]);
    if (!(r1 > 0) || !(r2 > 0)) return infinity;
    // f(x) = log((x - l1) / (x - l2)) r2 - log((x - l2) / (x - l3)) r1 is
    // negative just above lambda_3; its root above is lambda*.
    auto f = [&](double x) {
        return std::log((x - lambda[0]) / (x - lambda[1])) * r2 -
               std::log((x - lambda[1]) / (x - lambda[2])) * r1;
    };
    const double span = lambda[2] - lambda[0];
    double lo = lambda[2] + 1e-9 * span;
    double hi = lambda[2] + span;
    while (f(hi) < 0) {
        hi = lambda[2] + 2.0 * (hi - lambda[2]);
        if (hi - lambda[2] > 1e4 * span) return infinity;
    }
    if (!(f(lo) < 0)) return infinity;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        (f(mid) < 0 ? lo : hi) = mid;
    }
    const double zero = 0.5 * (lo + hi);
    const double a = r2 / std::log((zero - lambda[1]) / (zero - lambda[2]));
    return a >= 0.5 && a <= 4.0 ? zero : infinity;
}

// The penalty at which the next fusion is due, from the last points when they
// share their clusters and lie above 0: each linked pair's distance,
// extrapolated to 0 through the last three (power_law_zero) or, failing that,
// along the secant through the last two; the smallest such penalty over the
// pairs that close in, or +Inf. From lambda = 0 the solution first moves
// fastest, and a secant from there foretells fusions far too early.
double forecast_fusion(const std::vector<PathPoint>& points) {
    const std::size_t n = points.size();
    if (n < 2) return infinity;
    const PathPoint& a = points[n - 2];
    const PathPoint& b = points[n - 1];
    if (!same_clusters(a.estimate, b.estimate) || !(a.lambda > 0) || !(b.lambda > a.lambda)) {
        return infinity;
    }
    const bool three = n >= 3 && same_clusters(points[n - 3].estimate, b.estimate) &&
                       points[n - 3].lambda > 0 && a.lambda > points[n - 3].lambda;
    // Same clusters, same weights: the distance matrices share one pattern.
    const SparseMatrixXd& D_a = a.estimate.vars.D;
    const SparseMatrixXd& D_b = b.estimate.vars.D;
    double due = infinity;
    for (int l = 0; l < D_b.outerSize(); ++l) {
        SparseMatrixXd::InnerIterator before(D_a, l);
        for (SparseMatrixXd::InnerIterator after(D_b, l); after; ++after, ++before) {
            if (after.row() >= l) continue;
            const double d_a = before.value();
            const double d_b = after.value();
            if (!(d_a > d_b)) continue;
            double zero = infinity;
            if (three) {
                const SparseMatrixXd& D_0 = points[n - 3].estimate.vars.D;
                const double d_0 = D_0.coeff(after.row(), l);
                const double lambdas[3] = {points[n - 3].lambda, a.lambda, b.lambda};
                const double distances[3] = {d_0, d_a, d_b};
                zero = power_law_zero(lambdas, distances);
            }
            if (!std::isfinite(zero)) zero = b.lambda + d_b * (b.lambda - a.lambda) / (d_a - d_b);
            due = std::min(due, zero);
        }
    }
    return due;
}

MatrixXd expanded(const Variables& vars) {
    const int P = static_cast<int>(vars.u.size());
    MatrixXd Theta(P, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P; ++i)
            Theta(i, j) = i == j ? vars.A[vars.u[i]] : vars.R(vars.u[i], vars.u[j]);
    return Theta;
}

// The difference of rows a and b of Theta as the distance between two
// variables sees it: their diagonal entries compared (d0), the entries
// between a and b left out of v.
struct RowDifference {
    VectorXd v;
    double d0;
    double distance;
};

RowDifference row_difference(const MatrixXd& Theta, int a, int b) {
    RowDifference r{Theta.col(a) - Theta.col(b), Theta(a, a) - Theta(b, b), 0.0};
    r.v[a] = 0.0;
    r.v[b] = 0.0;
    r.distance = std::sqrt(r.d0 * r.d0 + r.v.squaredNorm());
    return r;
}

// A guess of the solution at a small `lambda` from the unpenalised solution
// with every variable its own cluster, where Theta is the whole matrix: the
// likelihood's Hessian is S (x) S, whose inverse maps the penalty's gradient
// G to Theta G Theta, so the first-order move of the solution is
// -lambda * Theta G Theta.
std::unique_ptr<WarmState> first_guess(const PathContext& context, const WarmState& unpenalised,
                                       double lambda) {
    const Variables& vars = unpenalised.vars;
    const int P = static_cast<int>(vars.u.size());
    if (unpenalised.cluster_count() != P) return nullptr;
    const MatrixXd Theta = expanded(vars);
    MatrixXd G = MatrixXd::Zero(P, P);
    const SparseMatrixXd& W = context.problem.weights;
    for (int b = 0; b < W.outerSize(); ++b) {
        for (SparseMatrixXd::InnerIterator it(W, b); it; ++it) {
            const int a = static_cast<int>(it.row());
            if (a >= b || !(it.value() > 0)) continue;
            const RowDifference r = row_difference(Theta, a, b);
            const VectorXd& v = r.v;
            const double d0 = r.d0;
            const double distance = r.distance;
            if (!(distance > 0)) continue;
            const double scale = it.value() / distance;
            G(a, a) += scale * d0;
            G(b, b) -= scale * d0;
            G.col(a) += 0.5 * scale * v;
            G.row(a) += 0.5 * scale * v.transpose();
            G.col(b) -= 0.5 * scale * v;
            G.row(b) -= 0.5 * scale * v.transpose();
        }
    }
    const MatrixXd move = -lambda * (Theta * G * Theta);
    const MatrixXd guess = Theta + 0.5 * (move + move.transpose());
    MatrixXd R = MatrixXd::Zero(P, P);
    VectorXd A(P);
    // In the clustered form of P singletons, variable i is cluster u[i].
    for (int j = 0; j < P; ++j) {
        A[vars.u[j]] = guess(j, j);
        for (int i = 0; i < P; ++i)
            if (i != j) R(vars.u[i], vars.u[j]) = guess(i, j);
    }
    R.diagonal() = vars.R.diagonal();
    return std::make_unique<WarmState>(
        WarmState{unpenalised.W, unpenalised.lasso_weights,
                  Variables(R, A, unpenalised.W, vars.p, vars.u)});
}

// With the lasso on, a start from the minimiser of the lasso without its
// smoothing (lasso_start.h), which the smoothed one is within about
// lasso_eps of; where that fails, every value between variables 0 (Theta the
// inverse of the diagonal of S): a sparse solution lies far closer to it than
// to the dense inverse of S.
std::unique_ptr<WarmState> lasso_start(const PathContext& context, const WarmState& start) {
    const Problem& problem = context.problem;
    const int P = problem.variables();
    if (!(problem.lasso > 0) || start.cluster_count() != P) return nullptr;
    const Variables& vars = start.vars;
    MatrixXd R = MatrixXd::Zero(P, P);
    VectorXd A(P);
    MatrixXd Theta;
    if (lasso_estimate(problem.S, problem.lasso * problem.lasso_weights, Theta)) {
        for (int j = 0; j < P; ++j) {
            A[vars.u[j]] = Theta(j, j);
            for (int i = 0; i < P; ++i)
                if (i != j) R(vars.u[i], vars.u[j]) = Theta(i, j);
        }
    } else {
        for (int i = 0; i < P; ++i) A[vars.u[i]] = 1.0 / problem.S(i, i);
    }
    return std::make_unique<WarmState>(
        WarmState{start.W, start.lasso_weights, Variables(R, A, start.W, vars.p, vars.u)});
}

Solution to_solution(const ValueFit& fit, double lambda) {
    const Variables& vars = fit.estimate.vars;
    return Solution{lambda,       vars.R,           vars.A,           vars.u,
                    fit.loss,     std::numeric_limits<double>::quiet_NaN(),
                    0.0,          fit.gap,          fit.sweeps,       fit.fusion_trials,
                    fit.converged, fit.breakdown,   fit.losses};
}

// A solution's fit is converged when its duality gap among estimates with
// its clusters is within gap_tol; its certificate is the gap over all
// estimates, which the multipliers of the links inside its clusters enter,
// and can come out just above the same tolerance: on longley one bound was
// 1.03 gap_tol where the fit had met 0.02 gap_tol among its clusters. Two
// sweeps at tolerances a hundred times tighter brought that bound to 0.06
// gap_tol. So a converged solution whose certificate is above the tolerance
// is converged that much tighter, within polish_sweeps sweeps, and certified
// again; the tighter fit replaces it when it keeps the clusters and its bound
// is lower.
constexpr double polish_factor = 0.01;
constexpr int polish_sweeps = 50;

bool within_tolerance(const PathContext& context, const Solution& solution) {
    return solution.gap <= context.settings.gap_tol * std::abs(solution.loss);
}

// Runs where the certificate does, on another thread too: the tighter fit
// calls `hook` after every sweep (the path's own hook on the path's thread).
void certify_or_polish(const PathContext& context, Solution& solution, const PathHook& hook) {
    certify(context, solution);
    if (within_tolerance(context, solution) || !solution.converged || !(solution.lambda > 0)) return;
    PathSettings tight = context.settings;
    tight.gap_tol *= polish_factor;
    tight.conv_tol *= polish_factor;
    const PathContext tighter{context.problem, tight, hook};
    const WarmState start = make_estimate(context.problem, solution.R, solution.A, solution.u);
    const ValueFit fit = fit_value(tighter, start, solution.lambda, nullptr, false, polish_sweeps);
    if (!fit.converged || fit.estimate.cluster_count() != start.cluster_count()) return;
    Solution polished = to_solution(fit, solution.lambda);
    certify(context, polished);
    if (!(polished.gap < solution.gap)) return;
    polished.sweeps += solution.sweeps;
    polished.fusion_trials += solution.fusion_trials;
    std::vector<double> losses = std::move(solution.losses);
    if (!polished.losses.empty()) {
        losses.insert(losses.end(), polished.losses.begin() + 1, polished.losses.end());
    }
    polished.losses = std::move(losses);
    solution = std::move(polished);
}

// The solutions of a path as they are found, with their certificates. With
// more than one thread, each certificate is computed on another thread while
// the path goes on (at most threads - 1 at a time): it reads the problem, the
// settings and its own copy of the solution (which it may refit tighter,
// certify_or_polish), and the path reads nothing it writes, so the results
// are those of computing them in turn, to the last bit. The certified
// solutions replace the path's by finish(), on the path's own thread.
class Solutions {
public:
    Solutions(const PathContext& context, PathResult& result)
        : context_(context), result_(result),
          background_(context.settings.certify ? context.settings.threads - 1 : 0) {
        // Eigen's cache sizes are set up once here, not by two threads at
        // once.
        if (background_ > 0) Eigen::initParallel();
    }
    Solutions(const Solutions&) = delete;
    Solutions& operator=(const Solutions&) = delete;

    // A path left by an exception (an interrupt) waits for the certificates
    // under way: they read the context. A tighter refit under way is
    // abandoned at its next sweep.
    ~Solutions() {
        abandon_ = true;
        for (Pending& pending : pending_) {
            if (pending.certificate.valid()) pending.certificate.wait();
        }
    }

    void add(const ValueFit& fit, double lambda, const SolutionHook& found) {
        Solution solution = to_solution(fit, lambda);
        const std::size_t index = result_.solutions.size();
        bool certified = !context_.settings.certify;
        if (!certified && background_ > 0) {
            while (static_cast<int>(pending_.size()) >= background_) collect_oldest();
            try {
                const PathContext& context = context_;
                const std::atomic<bool>& abandon = abandon_;
                pending_.push_back(
                    {index, std::async(std::launch::async,
                                       [&context, &abandon, copy = solution]() mutable {
                                           const PathHook hook = [&abandon] {
                                               if (abandon) throw Abandoned();
                                           };
                                           certify_or_polish(context, copy, hook);
                                           return copy;
                                       })});
                certified = true;
            } catch (const std::system_error&) {
                // No thread to be had: the certificate is computed in turn.
            }
        }
        if (!certified) {
            const int sweeps = solution.sweeps;
            certify_or_polish(context_, solution, context_.after_sweep);
            result_.sweeps += solution.sweeps - sweeps;
        }
        result_.solutions.push_back(std::move(solution));
        if (found) found(result_);
    }

    void finish() {
        while (!pending_.empty()) collect_oldest();
    }

private:
    struct Pending {
        std::size_t index;
        std::future<Solution> certificate;
    };

    void collect_oldest() {
        Pending pending = std::move(pending_.front());
        pending_.pop_front();
        Solution done = pending.certificate.get();
        result_.sweeps += done.sweeps - result_.solutions[pending.index].sweeps;
        result_.solutions[pending.index] = std::move(done);
    }

    const PathContext& context_;
    PathResult& result_;
    const int background_;
    // Thrown by the refits of certificates under way once the path is left.
    struct Abandoned {};
    std::atomic<bool> abandon_{false};
    std::deque<Pending> pending_;
};

void keep_last_points(std::vector<PathPoint>& points, std::size_t n) {
    if (points.size() > n) points.erase(points.begin(), points.end() - n);
}

}  // namespace

PathSettings resolved_settings(const PathSettings& settings, const WarmState& start) {
    PathSettings resolved = settings;
    if (resolved.fusion_threshold >= 0) return resolved;
    std::vector<double> distances;
    const SparseMatrixXd& D = start.vars.D;
    for (int l = 0; l < D.outerSize(); ++l)
        for (SparseMatrixXd::InnerIterator it(D, l); it; ++it)
            if (it.row() < l && std::isfinite(it.value())) distances.push_back(it.value());
    double median = 0.0;
    if (!distances.empty()) {
        const std::size_t half = distances.size() / 2;
        std::nth_element(distances.begin(), distances.begin() + half, distances.end());
        median = distances[half];
    }
    resolved.fusion_threshold = settings.fusion_threshold_fraction * median;
    return resolved;
}

void certify(const PathContext& context, Solution& solution) {
    const Problem& problem = context.problem;
    const int P = problem.variables();
    VectorXi variables(P);
    for (int i = 0; i < P; ++i) variables[i] = i;
    const Level level = make_level(problem, variables);
    MatrixXd R;
    VectorXd A;
    expand_to_level(solution.R, solution.A, solution.u, R, A);
    const double tolerance = context.settings.gap_tol;
    // The least-squares multipliers cut back to norm 1 usually give a gap
    // within tolerance; only when they do not is the refinement worth its
    // cost: rounds of the constrained least squares, each going on from the
    // last (20,000 iterations at most).
    auto bound = [&](double kink_distance, bool forces) {
        GapCache cache;
        GapSettings settings;
        settings.projection_iterations = 0;
        settings.cache = &cache;
        settings.kink_distance = kink_distance;
        settings.forces = forces;
        Certificate c = duality_gap(level, R, A, solution.u, solution.lambda, problem.lasso,
                                    problem.lasso_eps, settings);
        for (const int iterations : {250, 750, 1000, 2000, 4000, 12000}) {
            if (c.gap <= tolerance * std::abs(c.loss)) break;
            settings.projection_iterations = iterations;
            c = duality_gap(level, R, A, solution.u, solution.lambda, problem.lasso,
                            problem.lasso_eps, settings);
        }
        return c;
    };
    Certificate c = bound(0.0, false);
    // Just before a fusion two clusters nearly coincide, and the bound takes
    // the direction of the small difference of their rows as the slope of
    // their links: accurate only to the estimate's error over that distance.
    // Multipliers chosen for those links, as for the links inside clusters,
    // give a bound as valid that does not lean on it; tried for the nearest
    // pair of clusters and for those within ten times its distance, then for
    // the links within widening multiples of the fusion threshold.
    if (!(c.gap <= tolerance * std::abs(c.loss)) && solution.lambda > 0) {
        MatrixXd Theta = R;
        Theta.diagonal() = A;
        double nearest = infinity;
        for (int j = 0; j < level.W.outerSize(); ++j) {
            for (SparseMatrixXd::InnerIterator it(level.W, j); it; ++it) {
                const int i = static_cast<int>(it.row());
                if (i >= j || solution.u[i] == solution.u[j]) continue;
                nearest = std::min(nearest, row_difference(Theta, i, j).distance);
            }
        }
        std::vector<double> kinks;
        if (std::isfinite(nearest)) kinks = {1.5 * nearest, 10.0 * nearest};
        // Where many pairs sit near the fusion threshold (every one of them
        // about to fuse, or held just apart), the nearest alone says little:
        // the links within 10 to 10,000 times the threshold are freed in
        // turn, each step a wider choice of multipliers.
        const double threshold = context.settings.fusion_threshold;
        if (threshold > 0) {
            for (const double factor : {10.0, 100.0, 1000.0, 10000.0}) {
                if (kinks.empty() || factor * threshold > kinks.back()) {
                    kinks.push_back(factor * threshold);
                }
            }
        }
        for (const double kink : kinks) {
            const Certificate wider = bound(kink, false);
            if (wider.gap < c.gap) c = wider;
            if (c.gap <= tolerance * std::abs(c.loss)) break;
        }
    }
    // Links whose weights span orders of magnitude (a variable linked to the
    // rest only by weak links, inside one cluster with strong ones) leave the
    // multipliers' least squares ill conditioned; that of the forces is not.
    if (!(c.gap <= tolerance * std::abs(c.loss)) && solution.lambda > 0) {
        const Certificate by_forces = bound(0.0, true);
        if (by_forces.gap < c.gap) c = by_forces;
    }
    solution.gap = c.gap;
    solution.largest_multiplier = c.largest_multiplier;
}

double first_lambda(const PathContext& context, const WarmState& unpenalised) {
    // For a link between variables i and j at distance d, the penalty adds
    // lambda * w * G to the gradient, G the gradient of the distance; the
    // likelihood's Hessian there is S (x) S, whose inverse maps G to
    // Theta G Theta, so one Newton step closes the distance by
    // lambda * w * tr(G Theta G Theta). The two meet near
    // lambda = d / (w * tr(G Theta G Theta)). Several links pull on every
    // variable, so the first fusion comes earlier (on simulated blocks near
    // 0.8 of the smallest such value); the path starts at 0.4 of it. Pairs
    // already within the fusion threshold (duplicated columns, say) say
    // nothing about where the others fuse.
    const Variables& vars = unpenalised.vars;
    const MatrixXd Theta = expanded(vars);
    const int P = static_cast<int>(Theta.cols());
    const SparseMatrixXd& W = context.problem.weights;
    double smallest = infinity;
    for (int j = 0; j < W.outerSize(); ++j) {
        for (SparseMatrixXd::InnerIterator it(W, j); it; ++it) {
            const int i = static_cast<int>(it.row());
            if (i >= j || !(it.value() > 0)) continue;
            const RowDifference r = row_difference(Theta, i, j);
            const VectorXd& v = r.v;
            const double d0 = r.d0;
            const double distance = r.distance;
            if (!(distance > context.settings.fusion_threshold)) continue;
            const VectorXd Tv = Theta * v;
            const double a_i = Tv[i];
            const double a_j = Tv[j];
            const double g_i = Theta(i, i) - Theta(i, j);
            const double g_j = Theta(i, j) - Theta(j, j);
            const double curvature =
                (d0 * d0 * (square(Theta(i, i)) - 2.0 * square(Theta(i, j)) + square(Theta(j, j))) +
                 2.0 * d0 * (a_i * g_i - a_j * g_j) +
                 0.5 * (square(a_i - a_j) + (g_i - g_j) * v.dot(Tv))) /
                square(distance);
            const double balance = distance / (it.value() * curvature);
            if (std::isfinite(balance) && balance > 0) smallest = std::min(smallest, balance);
        }
    }
    (void)P;
    if (!std::isfinite(smallest)) return 1.0;
    return first_step_fraction * smallest;
}

namespace {

// The steps of a path between fusions: a factor that doubles after every
// step without a fusion, up to a limit that is squared after every four
// such steps in a row (weakly linked clusters fuse only at far larger
// penalties) and reset by a fusion; a step never passes the fusion the last
// points foretell by more than half the precision.
struct Steps {
    const PathSettings& settings;
    double largest;
    double factor;
    int idle = 0;

    explicit Steps(const PathSettings& s)
        : settings(s), largest(s.max_step), factor(s.max_step) {}

    double next(const std::vector<PathPoint>& points) const {
        const double lambda = points.back().lambda;
        double next = lambda * factor;
        const double due = forecast_fusion(points);
        if (due < next) {
            next = std::max(due * (1.0 + 0.5 * settings.fusion_precision),
                            lambda * (1.0 + settings.fusion_precision));
        }
        return next;
    }

    void without_fusion() {
        if (++idle % idle_steps_before_growth == 0) largest *= largest;
        factor = std::min(2.0 * factor, largest);
    }

    // After a fusion a short step first: two points with the new clusters
    // foretell the next fusion.
    void after_fusion() {
        idle = 0;
        largest = settings.max_step;
        factor = 1.0 + 4.0 * settings.fusion_precision;
    }
};

// Fits `lambda` from the last point, with the guess the points give.
ValueFit fit_from(const PathContext& context, const std::vector<PathPoint>& points, double lambda,
                  PathResult& result, int max_sweeps = 0) {
    const PathPoint& last = points.back();
    std::unique_ptr<WarmState> guess = last.lambda == 0
                                           ? first_guess(context, last.estimate, lambda)
                                           : secant_guess(points, lambda);
    ValueFit fit = fit_value(context, last.estimate, lambda, guess.get(), true, max_sweeps);
    ++result.fits;
    result.sweeps += fit.sweeps;
    return fit;
}

// The fit at lambda = 0 from `start`: the path's first solution.
ValueFit unpenalised_fit(const PathContext& context, const WarmState& start, PathResult& result) {
    std::unique_ptr<WarmState> guess = lasso_start(context, start);
    ValueFit fit = fit_value(context, start, 0.0, guess.get(), false);
    ++result.fits;
    result.sweeps += fit.sweeps;
    return fit;
}

// Where the merged fit `after` at `hi` is not exact yet (its merges stand on
// the loss, a little before their fusion), the fusion lies above hi: the
// solution is moved up to where the merges are exact, to half the precision
// (the highest merged fit that is not exact, lo, and the lowest that is, up,
// within that of each other). The test's violation falls about linearly in
// lambda, by about its relative change, so the probes aim at its zero: along
// the secant through the last two fits below the fusion, or through the fits
// on either side once there are both, or at first by a relative step of the
// violation itself. Probes with other clusters than `after` (a further fusion
// within reach) and tests without a value are bisected instead, and at most
// confirmation_steps probes are fitted; without an exact fit the last one is
// reported (the fits' own test let it stand).
//
// The last merged fit that is not exact goes to `below`, its lambda to
// below_lambda, when given.
void confirm_fusion(const PathContext& context, const WarmState& before, ValueFit& after,
                    double& hi, PathResult& result, std::unique_ptr<ValueFit>* below = nullptr,
                    double* below_lambda = nullptr) {
    const double precision = context.settings.fusion_precision;
    const double tol = context.settings.multiplier_tol;
    auto exact = [&](ValueFit& fit, double lambda, double& violation) {
        const int sweeps = fit.sweeps;
        const bool is_exact = merges_exact(context, before, fit, lambda, &violation);
        result.sweeps += fit.sweeps - sweeps;
        return is_exact;
    };
    double v_lo = 0.0;
    if (exact(after, hi, v_lo)) return;
    const int K = after.estimate.cluster_count();
    // The merged fits below the fusion, the last two kept (a secant guess
    // from them starts the next fit).
    std::vector<PathPoint> lows{{hi, after.estimate}};
    double lo = hi;
    double lo_before = std::numeric_limits<double>::quiet_NaN();
    double v_before = std::numeric_limits<double>::quiet_NaN();
    std::unique_ptr<ValueFit> upper;
    double up = infinity;
    double v_up = std::numeric_limits<double>::quiet_NaN();
    bool upper_alike = false;
    const double shortest = 1.0 + 0.25 * precision;
    for (int step = 0; step < confirmation_steps; ++step) {
        if (upper && up <= lo * (1.0 + 0.5 * precision)) break;
        double next;
        if (upper) {
            double zero = std::sqrt(lo * up);
            if (upper_alike && std::isfinite(v_lo) && std::isfinite(v_up) && v_lo > v_up) {
                zero = lo + (v_lo - tol) * (up - lo) / (v_lo - v_up);
            }
            next = std::min(std::max(zero, lo * shortest), up / (1.0 + 0.5 * precision));
            next = std::max(next, lo * shortest);
        } else if (std::isfinite(v_lo) && std::isfinite(v_before) && v_before > v_lo) {
            const double zero = lo + (v_lo - tol) * (lo - lo_before) / (v_before - v_lo);
            // Never more than four times the last step.
            next = std::min(std::max(zero * shortest, lo * (1.0 + 0.5 * precision)),
                            lo + 4.0 * (lo - lo_before));
        } else if (std::isfinite(v_lo) && v_lo > 0) {
            next = lo * (1.0 + std::max(0.5 * precision, std::min(v_lo, 0.1)));
        } else {
            next = lo * (1.0 + 0.5 * precision);
        }
        if (!(next > lo && next < up)) break;
        ValueFit probe = fit_from(context, lows, next, result);
        double v = 0.0;
        if (exact(probe, next, v)) {
            upper = std::make_unique<ValueFit>(std::move(probe));
            up = next;
            v_up = v;
            upper_alike = upper->estimate.cluster_count() == K;
        } else {
            lo_before = lo;
            v_before = v_lo;
            lo = next;
            v_lo = probe.estimate.cluster_count() == K ? v : std::numeric_limits<double>::quiet_NaN();
            lows.push_back({next, probe.estimate});
            keep_last_points(lows, 2);
            after = std::move(probe);
            hi = next;
        }
    }
    if (upper) {
        if (below) {
            *below = std::make_unique<ValueFit>(std::move(after));
            *below_lambda = hi;
        }
        after = std::move(*upper);
        hi = up;
    }
}

// A fusion of one pair of clusters (the fit `after` at hi has one cluster
// fewer than `before`, the fit at `lo` below it) whose merge is exact at hi,
// located from below by fits of the merged clusters alone (v_up: the
// violation of the merge's test at hi).
//
// For one merged pair, a fit whose merge is not exact shows that the fusion
// lies above it: the minimiser there is not among the estimates with the
// pair merged (it would be their minimiser, which the test refuses), and no
// other pair has fused there, or it would be fused at hi too. So the bracket
// closes on fits that never have to resolve two clusters about to meet,
// where the sweeps crawl. (For several pairs such a fit shows only that not
// all of them have fused: the minimiser may have merged some.)
//
// The merge's violation grows about as the relative distance below the
// fusion (its multipliers grow as 1 / lambda), so the probes aim at its
// zero: from the violation at hi first, then along the secant through the
// fits on either side, each probe half the precision beyond the aim, on the
// side not probed last. Returns false, with `after` and hi as they were,
// when a probe has other clusters or is not converged (its test then says
// nothing): the caller locates the fusion as for several pairs. Otherwise
// true, with the lowest exact fit in `after` and its lambda in hi, after at
// most confirmation_steps probes.
//
// With `within_clusters` the probes merge nothing (fit_clusters): then the
// clusters of `after` may merge several pairs, and a probe whose merges are
// not exact shows that the fusion to them lies above it (the minimiser there
// lacks some of them, and merges once made stay). The highest such probe
// goes to `below`, its lambda to below_lambda, when given.
bool locate_single_fusion(const PathContext& context, const WarmState& before, double lo,
                          double v_up, ValueFit& after, double& hi, PathResult& result,
                          bool within_clusters = false,
                          std::unique_ptr<ValueFit>* below = nullptr,
                          double* below_lambda = nullptr) {
    const double precision = context.settings.fusion_precision;
    const double tol = context.settings.multiplier_tol;
    const int K = after.estimate.cluster_count();
    double up = hi;
    std::unique_ptr<ValueFit> lowest = std::make_unique<ValueFit>(after);
    double v_lo = std::numeric_limits<double>::quiet_NaN();
    bool last_exact = true;
    const double shortest = 1.0 + 0.25 * precision;
    for (int step = 0; step < confirmation_steps; ++step) {
        if (up <= lo * (1.0 + precision)) break;
        double zero;
        if (std::isfinite(v_lo) && std::isfinite(v_up) && v_lo > v_up) {
            zero = lo + (v_lo - tol) * (up - lo) / (v_lo - v_up);
        } else if (std::isfinite(v_up) && v_up < tol) {
            zero = up * (1.0 + std::max(v_up - tol, -0.5));
        } else {
            zero = std::sqrt(lo * up);
        }
        const double margin = 1.0 + 0.5 * precision;
        double next = last_exact ? zero / margin : zero * margin;
        next = std::min(std::max(next, lo * shortest), up / shortest);
        if (!(next > lo && next < up)) break;
        ValueFit probe = [&] {
            if (!within_clusters) {
                const std::vector<PathPoint> from{{up, lowest->estimate}};
                return fit_from(context, from, next, result, walk_budget(context.settings));
            }
            ValueFit fit = fit_clusters(context, lowest->estimate, next, nullptr,
                                        walk_budget(context.settings));
            ++result.fits;
            result.sweeps += fit.sweeps;
            return fit;
        }();
        if (probe.estimate.cluster_count() != K || !probe.converged) return false;
        double v = 0.0;
        const int sweeps = probe.sweeps;
        const bool is_exact = merges_exact(context, before, probe, next, &v);
        result.sweeps += probe.sweeps - sweeps;
        if (is_exact) {
            up = next;
            v_up = v;
            lowest = std::make_unique<ValueFit>(std::move(probe));
        } else {
            lo = next;
            v_lo = v;
            if (below) {
                *below = std::make_unique<ValueFit>(std::move(probe));
                *below_lambda = next;
            }
        }
        last_exact = is_exact;
    }
    after = std::move(*lowest);
    hi = up;
    return true;
}

// Fusions found inside a located fusion of several pairs, at most this deep.
constexpr int intermediate_depth = 8;
// Sweeps for each fit of partial_fusion. On speed.R's data (P = 100 and 200)
// the fits of the clusters before that converged needed a few dozen (79 at
// most, from a start halfway to the merged fit); those that did not, near
// pairs the sweeps crawl towards, ran to the budget.
constexpr int partial_fusion_sweeps = 100;

// A fusion of several pairs from `before` (the fit at lo) that is located
// from above (confirm_fusion) is moved up to where all its merges are exact,
// and the minimiser may have made some of them well below that: its probes,
// fitted with the merged clusters, cannot show it. So at the last of them
// whose merges are not exact (`below`, at below_lambda) the minimiser's own
// clusters are sought (partial_fusion). Where they lie strictly between,
// they are located as a fusion of their own, from below by fits of those
// clusters, and the same is asked of the last such fit that is not exact;
// the solutions found more than the precision below the next one (at
// `next`) go to `found`, in the order of lambda. Where partial_fusion finds
// nothing, the fusion stands as located: what fused above below_lambda
// fused within the precision of it.
void intermediate_fusions(const PathContext& context, const WarmState& before, double lo,
                          const ValueFit& below, double below_lambda, double next,
                          PathResult& result, std::vector<std::pair<ValueFit, double>>& found,
                          int depth = 0) {
    const double precision = context.settings.fusion_precision;
    if (depth >= intermediate_depth || !(lo > 0) || !(next > lo * (1.0 + precision))) return;
    ValueFit between = below;
    double v = std::numeric_limits<double>::quiet_NaN();
    int sweeps = 0;
    const bool exact = partial_fusion(context, before, below, below_lambda,
                                      std::min(partial_fusion_sweeps, context.settings.max_iter),
                                      between, sweeps, &v);
    if (sweeps > 0) ++result.fits;
    result.sweeps += sweeps;
    if (!exact) return;
    double at = below_lambda;
    std::unique_ptr<ValueFit> lower;
    double lower_lambda = 0.0;
    if (!locate_single_fusion(context, before, lo, v, between, at, result, true, &lower,
                              &lower_lambda)) {
        return;
    }
    if (!(next > at * (1.0 + precision))) return;
    if (lower) {
        intermediate_fusions(context, before, lo, *lower, lower_lambda, at, result, found,
                             depth + 1);
    }
    found.emplace_back(std::move(between), at);
}

}  // namespace

PathResult given_path(const PathContext& given, const WarmState& start,
                      const std::vector<double>& lambdas, const SolutionHook& found) {
    const PathSettings settings = resolved_settings(given.settings, start);
    const PathContext context{given.problem, settings, given.after_sweep};
    PathResult result;
    Solutions solutions(context, result);
    std::vector<PathPoint> points;
    Steps steps(context.settings);
    for (std::size_t i = 0; i < lambdas.size(); ++i) {
        const double target = lambdas[i];
        if (points.empty()) {
            ValueFit fit = unpenalised_fit(context, start, result);
            if (target == 0) solutions.add(fit, 0.0, found);
            points.push_back({0.0, std::move(fit.estimate)});
            if (target == 0) continue;
        }
        // The way from the last value to the next is walked in the steps of
        // the automatic path (fusions are found where they come, not many at
        // once far from the start); only the given values are kept.
        for (;;) {
            const double from = points.back().lambda;
            if (from >= target) break;
            const double lambda = from == 0 ? std::min(target, first_lambda(context, points.back().estimate))
                                            : std::min(target, steps.next(points));
            ValueFit fit = fit_from(context, points, lambda, result,
                                    lambda == target ? 0 : walk_budget(settings));
            const bool fused = fit.estimate.cluster_count() < points.back().estimate.cluster_count();
            if (fused) steps.after_fusion(); else steps.without_fusion();
            if (lambda == target) solutions.add(fit, lambda, found);
            if (fused) points.clear();
            points.push_back({lambda, std::move(fit.estimate)});
            keep_last_points(points, 3);
        }
    }
    solutions.finish();
    return result;
}

PathResult automatic_path(const PathContext& given, const WarmState& start,
                          const SolutionHook& found) {
    const PathSettings settings = resolved_settings(given.settings, start);
    const PathContext context{given.problem, settings, given.after_sweep};
    const double precision = settings.fusion_precision;
    PathResult result;
    Solutions solutions(context, result);
    std::vector<PathPoint> points;
    {
        ValueFit fit = unpenalised_fit(context, start, result);
        solutions.add(fit, 0.0, found);
        points.push_back({0.0, std::move(fit.estimate)});
    }
    Steps steps(settings);
    double lambda = first_lambda(context, points.back().estimate);
    std::unique_ptr<ValueFit> unconverged;
    while (points.back().estimate.cluster_count() > settings.end_clusters) {
        if (!std::isfinite(lambda * 1e10)) {
            // Fits that ran out of sweeps merge nothing (no merge stands on a
            // fit short of its minimum): the last is kept for the user to see.
            if (unconverged) solutions.add(*unconverged, points.back().lambda, found);
            result.stopped = true;
            break;
        }
        ValueFit fit = fit_from(context, points, lambda, result, walk_budget(settings));
        const int K = points.back().estimate.cluster_count();
        if (fit.estimate.cluster_count() == K) {
            // Between fusions a fit is only a step of the walk, not a
            // solution: one short of its tolerance (just before a fusion of
            // many clusters at once the sweeps can stall) leaves the
            // solutions at the fusions exact.
            if (fit.converged) {
                unconverged.reset();
            } else {
                unconverged = std::make_unique<ValueFit>(fit);
            }
            points.push_back({lambda, std::move(fit.estimate)});
            keep_last_points(points, 3);
            steps.without_fusion();
            lambda = steps.next(points);
            continue;
        }

        // The first fusion lies between the last point and lambda. A fusion
        // of one pair is located by fits with the pair merged: from below
        // (locate_single_fusion) where the merge is exact at lambda, from
        // above (confirm_fusion) where it is not (the fusion then lies above
        // lambda). Otherwise the bracket is narrowed to the precision,
        // keeping the fit after the fusion.
        double hi = lambda;
        ValueFit after = std::move(fit);
        bool located = false;
        if (after.estimate.cluster_count() == K - 1 && after.converged && points.back().lambda > 0) {
            const WarmState& before = points.back().estimate;
            double v = 0.0;
            const int sweeps = after.sweeps;
            const bool exact_here = merges_exact(context, before, after, hi, &v);
            result.sweeps += after.sweeps - sweeps;
            if (!exact_here && std::isfinite(v)) {
                confirm_fusion(context, before, after, hi, result);
                located = true;
            } else if (exact_here) {
                located = locate_single_fusion(context, before, points.back().lambda, v, after, hi,
                                               result);
            }
        }
        for (; !located;) {
            const double lo = points.back().lambda;
            if (lo > 0 && hi <= lo * (1.0 + precision)) break;
            double probe;
            if (lo == 0) {
                probe = 0.5 * hi;
            } else {
                probe = std::sqrt(lo * hi);
                const double due = forecast_fusion(points);
                const double margin = 1.0 + 0.5 * precision;
                if (due > lo && due < hi) {
                    if (hi > due * margin * (1.0 + 1e-9)) {
                        probe = due * margin;
                    } else if (lo < due / margin * (1.0 - 1e-9)) {
                        probe = due / margin;
                    }
                }
                // Never within a hair of either end.
                probe = std::min(std::max(probe, lo * (1.0 + 0.25 * precision)),
                                 hi / (1.0 + 0.25 * precision));
            }
            // Estimates whose loss is not a number (a breakdown) give no
            // forecast and no order: the bracket is taken as it stands.
            if (!(probe > lo && probe < hi)) break;
            ValueFit probed = fit_from(context, points, probe, result, walk_budget(settings));
            if (probed.estimate.cluster_count() == points.back().estimate.cluster_count()) {
                points.push_back({probe, std::move(probed.estimate)});
                keep_last_points(points, 3);
            } else {
                hi = probe;
                after = std::move(probed);
            }
        }
        // The fits let a merge stand within the tolerance of the loss, a
        // little before its fusion; the solution is reported where the merges
        // are exact.
        if (!located) {
            const WarmState& before = points.back().estimate;
            std::unique_ptr<ValueFit> below;
            double below_lambda = 0.0;
            confirm_fusion(context, before, after, hi, result, &below, &below_lambda);
            if (below && after.estimate.cluster_count() < before.cluster_count() - 1) {
                std::vector<std::pair<ValueFit, double>> between;
                intermediate_fusions(context, before, points.back().lambda, *below, below_lambda,
                                     hi, result, between);
                for (const auto& solution : between) {
                    solutions.add(solution.first, solution.second, found);
                }
            }
        }
        solutions.add(after, hi, found);
        unconverged.reset();
        points.clear();
        points.push_back({hi, std::move(after.estimate)});
        steps.after_fusion();
        lambda = steps.next(points);
    }
    solutions.finish();
    return result;
}

}  // namespace pelivar
