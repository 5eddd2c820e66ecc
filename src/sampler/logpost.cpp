// logpost_: log-posterior of the promotion time cure model.
//
//   value = sum_i [ status_i log(lambda_i) + status_i log(f_i) - lambda_i F_i ]
//           - (tau / 2) theta' K theta - (|beta|^2 + |gamma|^2) / (2 sd_reg^2)
//
// with h_i = exp(eta_i) exp(w_i), the rectangle rule C_k = g_1 + .. + g_k
// (inclusive of grid point k), H_i = C_{gridindex_i} exp(w_i),
// S_i = exp(-H_i), F_i = 1 - S_i, f_i = h_i S_i and lambda_i = exp(x_i beta).
// Every sum starts at +0 and runs in increasing index; the parts are combined
// as prior + ((L2 + (L1 + L3)) - pen).
//
// A censored observation contributes exactly -lambda_i F_i: its log terms are
// left out, so a log(0) or log(Inf) there cannot turn the value into NaN.  A
// grid position outside 1..ngrid (or ngrid < 1) gives NaN without reading
// outside the arrays.
#include <cmath>
#include <limits>

#include "corvane_internal.h"

namespace corvane {

bool logpost(idx n, const int *status, idx ncoef, const double *theta,
             const double *Btime, const double *Bgrid, idx ngrid,
             double gridstep, const int *gridindex, const double *K,
             double tau, const double *X, const double *beta, idx nbeta,
             const double *Z, const double *gamma, idx ngamma, double sd_reg,
             double *value) {
  if (ngrid < 1) {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  for (idx i = 0; i < n; ++i) {
    if (gridindex[i] < 1 || gridindex[i] > ngrid) {
      *value = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  const idx nobs = n > 0 ? n : 0;
  Scratch<double> eta(nobs), w(nobs), xb(nobs), bg(ngrid), C(ngrid), Kt(ncoef);
  Scratch<double> h(nobs), F(nobs), f(nobs), lambda(nobs);
  if (!eta.ok() || !w.ok() || !xb.ok() || !bg.ok() || !C.ok() || !Kt.ok() || !h.ok() ||
      !F.ok() || !f.ok() || !lambda.ok())
    return false;

  // 1. The five matrix-vector products.
  matmul(Btime, false, theta, false, nobs, ncoef, 1, eta.get());
  matmul(Z, false, gamma, false, nobs, ngamma, 1, w.get());
  matmul(Bgrid, false, theta, false, ngrid, ncoef, 1, bg.get());
  matmul(X, false, beta, false, nobs, nbeta, 1, xb.get());
  matmul(K, false, theta, false, ncoef, ncoef, 1, Kt.get());

  // 2. Hazard at the observed times, as the product of two exponentials.
  for (idx i = 0; i < nobs; ++i) h[i] = std::exp(eta[i]) * std::exp(w[i]);

  // 3. Rectangle rule on the grid, each term weighted before it is added.
  for (idx k = 0; k < ngrid; ++k) {
    const double g = std::exp(bg[k]) * gridstep;
    C[k] = k == 0 ? g : C[k - 1] + g;
  }

  // 4.-5. Per observation.
  for (idx i = 0; i < nobs; ++i) {
    const double H = C[gridindex[i] - 1] * std::exp(w[i]);
    const double S = std::exp(-H);
    F[i] = 1.0 - S;
    f[i] = h[i] * S;
    lambda[i] = std::exp(xb[i]);
  }

  // 6. Log-likelihood parts.
  double L1 = 0.0, L2 = 0.0, L3 = 0.0;
  for (idx i = 0; i < nobs; ++i) L3 = L3 - lambda[i] * F[i];
  for (idx i = 0; i < nobs; ++i)
    if (status[i] != 0) L1 = L1 + std::log(lambda[i]) * static_cast<double>(status[i]);
  for (idx i = 0; i < nobs; ++i)
    if (status[i] != 0) L2 = L2 + std::log(f[i]) * static_cast<double>(status[i]);

  // 7. Penalty.
  double Q = 0.0;
  for (idx j = 0; j < ncoef; ++j) Q = Q + theta[j] * Kt[j];
  const double pen = (Q * tau) * 0.5;

  // 8. Prior of beta and gamma.
  const double sd2 = sd_reg * sd_reg;
  double prior = 0.0;
  {
    const double divisor = sd2 + sd2;
    for (idx j = 0; j < nbeta; ++j) prior = prior - (beta[j] * beta[j]) / divisor;
  }
  {
    const double divisor = sd2 + sd2;
    for (idx j = 0; j < ngamma; ++j) prior = prior - (gamma[j] * gamma[j]) / divisor;
  }

  // 9. Combination in the fixed grouping.
  *value = prior + ((L2 + (L1 + L3)) - pen);
  return true;
}

}  // namespace corvane

// logpost_: the 18 inputs of the cure model (see corvane.h); returns the
// log-posterior.
CORVANE_API double logpost_(const int *n, const int *status, const int *ncoef,
                            const double *theta, const double *Btime, const double *Bgrid,
                            const int *ngrid, const double *gridstep, const int *gridindex,
                            const double *K, const double *tau, const double *X,
                            const double *beta, const int *nbeta, const double *Z,
                            const double *gamma, const int *ngamma, const double *sd_reg) {
  double value = 0.0;
  if (!corvane::logpost(*n, status, *ncoef, theta, Btime, Bgrid, *ngrid, *gridstep, gridindex,
                        K, *tau, X, beta, *nbeta, Z, gamma, *ngamma, *sd_reg, &value))
    corvane::scratch_failure("logpost_");
  return value;
}
