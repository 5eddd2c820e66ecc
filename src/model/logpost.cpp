// logpost_: log-posterior of the promotion time cure model.
//
//   value = sum_i [ status_i log(lambda_i) + status_i log(f_i) - lambda_i F_i ]
//           - (tau / 2) theta' K theta - (|beta|^2 + |gamma|^2) / (2 sd_reg^2)
//
// with h_i = exp(eta_i) exp(w_i), the rectangle rule C_k = g_1 + .. + g_k
// (inclusive of grid point k), H_i = C_{gridindex_i} exp(w_i),
// S_i = exp(-H_i), F_i = 1 - S_i (as -expm1(-H_i) where H_i < 2^-26, where
// the subtraction would cancel), f_i = h_i S_i and lambda_i = exp(x_i beta).
// Every sum starts at +0 and runs in increasing index; the parts are combined
// as prior + ((L2 + (L1 + L3)) - pen).
//
// A censored observation contributes exactly -lambda_i F_i: its log terms are
// left out, so a log(0) or log(Inf) there cannot turn the value into NaN.  A
// grid position outside 1..ngrid (or ngrid < 1) gives NaN without reading
// outside the arrays.
#include <limits>

#include "corvane_internal.h"
#include "model/posterior.h"

namespace corvane {

// The terms are formed by the routines the sampler driver uses for its
// incremental evaluation (posterior.h), here all of them, from scratch.
bool logpost(idx n, const int *status, idx ncoef, const double *theta,
             const double *Btime, const double *Bgrid, idx ngrid,
             double gridstep, const int *gridindex, const double *K,
             double tau, const double *X, const double *beta, idx nbeta,
             const double *Z, const double *gamma, idx ngamma, double sd_reg,
             double *value) {
  CureModel m;
  if (!model_frame(n, status, ncoef, ngrid, gridstep, gridindex, X, nbeta, Z, ngamma,
                   sd_reg, m))
    return false;
  if (!m.valid) {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!model_penalty(K, m) || !model_bases_dense(Btime, Bgrid, ngrid, m)) return false;
  Scratch<double> ee(m.nev), C(m.ngrid_used), ew(m.n), lambda(m.n), F(m.n), S(m.n);
  if (!ee.ok() || !C.ok() || !ew.ok() || !lambda.ok() || !F.ok() || !S.ok())
    return false;

  Terms t;
  t.Q = spline_terms(m, theta, ee.get(), C.get());
  exp_linear(Z, m.n, m.ngamma, gamma, ew.get());
  longterm_terms(m, beta, lambda.get(), nullptr, nullptr);
  t.L2 = survival_terms(m, C.get(), ew.get(), ee.get(), lambda.get(), F.get(), S.get(), &t.L3);
  t.L1 = longterm_log(m, lambda.get());
  t.prior = prior_term(beta, m.nbeta, gamma, m.ngamma, sd_reg);
  *value = combine(t, tau);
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
