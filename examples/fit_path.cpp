// Fits the whole path of clustered precision matrices from a covariance
// matrix file, with the core library alone (no R).
//
//   fit_path <file> [k] [phi]
//
// The file holds a line of variable names, then the P x P covariance matrix,
// one row per line, numbers separated by white space. The variables are
// standardised (the covariance becomes a correlation matrix), the path starts
// at the inverse of that matrix, and the clusterpath weights link every
// variable to its k nearest variables (default 2) by the distance between
// their rows of the correlation matrix, plus the links of a minimum spanning
// tree, each weighted exp(-phi * distance) (phi default 2), as the R
// package's pelivar() does by default. Prints every solution of the automatic
// path: its penalty, number of clusters, loss and certified relative gap,
// and the clusters of its variables.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Cholesky>

#include "path/path.h"
#include "utilities/distances.h"
#include "utilities/spanning_tree.h"

using namespace pelivar;

namespace {

struct Covariance {
    std::vector<std::string> names;
    MatrixXd S;
};

Covariance read_covariance(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file);
    Covariance result;
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error(file + " is empty");
    std::istringstream header(line);
    for (std::string name; header >> name;) result.names.push_back(name);
    const int P = static_cast<int>(result.names.size());
    if (P == 0) throw std::runtime_error(file + ": the first line names no variable");
    result.S.resize(P, P);
    for (int i = 0; i < P; ++i) {
        if (!std::getline(in, line)) {
            throw std::runtime_error(file + ": " + std::to_string(P) + " names but " +
                                     std::to_string(i) + " rows");
        }
        std::istringstream row(line);
        for (int j = 0; j < P; ++j) {
            if (!(row >> result.S(i, j)) || !std::isfinite(result.S(i, j))) {
                throw std::runtime_error(file + ": row " + std::to_string(i + 1) +
                                         " has no finite number in column " + std::to_string(j + 1));
            }
        }
    }
    if (!result.S.isApprox(result.S.transpose(), 1e-12)) {
        throw std::runtime_error(file + ": the matrix is not symmetric");
    }
    return result;
}

MatrixXd correlation(const MatrixXd& S) {
    const VectorXd scale = S.diagonal().cwiseSqrt().cwiseInverse();
    if (!scale.allFinite()) throw std::runtime_error("a variable has no positive variance");
    MatrixXd C = scale.asDiagonal() * S * scale.asDiagonal();
    C.diagonal().setOnes();
    return C;
}

// k nearest neighbours by the scaled squared distance between rows of M,
// joined by a minimum spanning tree; weight exp(-phi * distance).
SparseMatrixXd default_weights(const MatrixXd& M, int k, double phi) {
    const int P = static_cast<int>(M.cols());
    const MatrixXd d = scaled_squared_norms(M);
    MatrixXd linked = MatrixXd::Zero(P, P);
    for (int i = 0; i < P; ++i) {
        VectorXd closeness = -d.col(i);
        closeness[i] = -std::numeric_limits<double>::infinity();
        const VectorXi nearest = k_largest(closeness, std::min(k, P - 1));
        for (int j = 0; j < nearest.size(); ++j) {
            linked(nearest[j] - 1, i) = linked(i, nearest[j] - 1) = 1.0;
        }
    }
    const MatrixXi tree = find_mst(d);
    for (int e = 0; e < tree.rows(); ++e) linked(tree(e, 0), tree(e, 1)) = linked(tree(e, 1), tree(e, 0)) = 1.0;
    std::vector<Eigen::Triplet<double, int>> triplets;
    for (int j = 0; j < P; ++j) {
        for (int i = 0; i < P; ++i) {
            if (i != j && linked(i, j) > 0) {
                const double w = std::max(std::exp(-phi * d(i, j)), std::numeric_limits<double>::min());
                triplets.emplace_back(i, j, w);
            }
        }
    }
    SparseMatrixXd W(P, P);
    W.setFromTriplets(triplets.begin(), triplets.end());
    W.makeCompressed();
    return W;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: " << argv[0] << " <covariance file> [k = 2] [phi = 2]\n";
        return 2;
    }
    try {
        const Covariance covariance = read_covariance(argv[1]);
        const int k = argc > 2 ? std::atoi(argv[2]) : 2;
        const double phi = argc > 3 ? std::atof(argv[3]) : 2.0;
        if (k < 1 || !(phi >= 0)) throw std::runtime_error("k must be at least 1 and phi at least 0");
        const int P = static_cast<int>(covariance.names.size());

        Problem problem;
        problem.S = correlation(covariance.S);
        const Eigen::LLT<MatrixXd> factor(problem.S);
        if (factor.info() != Eigen::Success) {
            throw std::runtime_error("the correlation matrix is not positive definite");
        }
        const MatrixXd Theta0 = factor.solve(MatrixXd::Identity(P, P));
        problem.weights = default_weights(problem.S, k, phi);
        problem.lasso_weights = MatrixXd::Ones(P, P);

        MatrixXd R = Theta0;
        R.diagonal().setZero();
        VectorXi u(P);
        for (int i = 0; i < P; ++i) u[i] = i;
        const WarmState start = make_estimate(problem, R, Theta0.diagonal(), u);

        const PathSettings settings;
        const PathContext context{problem, settings, PathHook()};
        const PathResult path = automatic_path(context, start);

        std::cout << P << " variables, " << path.solutions.size() << " solutions, "
                  << path.sweeps << " sweeps over " << path.fits << " penalty values\n\n";
        std::cout << std::setw(10) << "lambda" << std::setw(10) << "clusters" << std::setw(12)
                  << "loss" << std::setw(14) << "relative gap" << "  converged\n";
        bool all_certified = true;
        for (const Solution& s : path.solutions) {
            const double relative = s.gap / std::abs(s.loss);
            all_certified = all_certified && s.converged && relative <= settings.gap_tol;
            std::cout << std::setw(10) << std::setprecision(4) << s.lambda << std::setw(10)
                      << s.A.size() << std::setw(12) << std::setprecision(6) << s.loss
                      << std::setw(14) << std::setprecision(2) << relative << "  "
                      << (s.converged ? "yes" : "no") << "\n";
        }
        std::cout << "\nClusters of every solution (variables in a cluster of more than one):\n";
        for (const Solution& s : path.solutions) {
            std::cout << "  " << s.A.size() << " clusters:";
            for (int c = 0; c < s.A.size(); ++c) {
                std::vector<std::string> members;
                for (int i = 0; i < P; ++i)
                    if (s.u[i] == c) members.push_back(covariance.names[i]);
                if (members.size() < 2) continue;
                std::cout << " {";
                for (std::size_t m = 0; m < members.size(); ++m) std::cout << (m ? " " : "") << members[m];
                std::cout << "}";
            }
            std::cout << "\n";
        }
        if (!all_certified) {
            std::cout << "\nNot every solution is certified within " << settings.gap_tol << "\n";
            return 1;
        }
        std::cout << "\nEvery solution certified within " << settings.gap_tol
                  << " (relative) of the minimum of its objective\n";
    } catch (const std::exception& e) {
        std::cerr << "fit_path: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
