#include "objective/lasso_penalty.h"

#include <cmath>

namespace pelivar {

// Every branch tests -eps <= x <= eps, so a NaN x falls to the outer branch.

double lasso_penalty(double x, double eps) {
    if (-eps <= x && x <= eps) return x * x / (eps + eps) + eps * 0.5;
    return std::abs(x);
}

double d_lasso_penalty(double x, double eps) {
    if (-eps <= x && x <= eps) return x / eps;
    return static_cast<double>((x > 0) - (x < 0));
}

double dd_lasso_penalty(double x, double eps) {
    if (-eps <= x && x <= eps) return 1.0 / eps;
    return 0.0;
}

}  // namespace pelivar
