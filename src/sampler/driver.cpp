// promtimerightcensoring_: the adaptive Metropolis-within-Gibbs sampler of
// the promotion time cure model for right-censored data.
//
// Set-up: L = chol(Sigma), Bgrid = basis at grid, Btime = basis at time,
// current state = starting values, tau_chain(1) = tau0, delta_chain(1) =
// delta0, current log-posterior at tau0.  Iteration i then runs, in order:
//   1. theta block: eps ~ N(0, I) (ncoef - 1 normals), proposal
//      theta_j + (L eps)_j * s_theta, last coefficient 10.0, Metropolis step;
//   2. tau  ~ Gamma((ncoef + nu) / 2, ((nu + delta_i) + theta' K theta) / 2);
//   3. delta ~ Gamma(nu / 2 + a_delta, nu tau_{i+1} / 2 + b_delta);
//   4. the current log-posterior again, at the new tau;
//   5. beta block and 6. gamma block: independent random-walk proposals.
// Normals and gamma deviates come from R's generator, the three acceptance
// uniforms from the library's own generator.
#include <cmath>
#include <limits>

#include "corvane_internal.h"

namespace corvane {

namespace {

struct Sizes {
  idx n, nbeta, ngamma, ncoef, ngrid, niter;
};

// degree other than 3: the basis has nseg + 3 columns whatever the degree, so
// no model can be evaluated.  The first chain elements hold the starting
// values, every other Real element of the chains NaN, accept 0; nothing is
// drawn.
void fill_unsampled(const Sizes &sz, double *delta_chain, double *tau_chain, int *accept,
                    double *theta_chain, double *beta_chain, double *gamma_chain) {
  if (sz.niter <= 0) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (idx i = 1; i <= sz.niter; ++i) tau_chain[i] = delta_chain[i] = nan;
  for (idx e = 0; e < 3 * sz.niter; ++e) accept[e] = 0;
  if (sz.ncoef > 0)
    for (idx e = 0; e < sz.ncoef * sz.niter; ++e) theta_chain[e] = nan;
  if (sz.nbeta > 0)
    for (idx e = 0; e < sz.nbeta * sz.niter; ++e) beta_chain[e] = nan;
  if (sz.ngamma > 0)
    for (idx e = 0; e < sz.ngamma * sz.niter; ++e) gamma_chain[e] = nan;
}

bool run(const Sizes &sz, int nseg, const double *time, const int *status, const double *X,
         const double *Z, double xl, double xr, const double *grid, const int *gridindex,
         double gridstep, int niter, int nadapt, double nu, double *delta_chain,
         double a_delta, double b_delta, double scale_theta, double scale_beta,
         double scale_gamma, const double *theta0, const double *beta0,
         const double *gamma0, double sd_reg, const double *target, int *accept,
         double *theta_chain, double *beta_chain, double *gamma_chain, const double *Sigma,
         double tau0, double *tau_chain, const double *K) {
  const idx ncoef = sz.ncoef, nbeta = sz.nbeta, ngamma = sz.ngamma;
  const idx nobs = sz.n > 0 ? sz.n : 0;
  const idx ngrid = sz.ngrid > 0 ? sz.ngrid : 0;
  const idx nmove = ncoef - 1;

  // 1. Working state, allocated once.
  Scratch<double> theta(ncoef), theta_prop(ncoef), beta(nbeta), beta_prop(nbeta);
  Scratch<double> gamma(ngamma), gamma_prop(ngamma), eps_theta(nmove), eps_beta(nbeta);
  Scratch<double> eps_gamma(ngamma), Leps(nmove), Ktheta(ncoef);
  Scratch<double> L(nmove * nmove), Btime(nobs * ncoef), Bgrid(ngrid * ncoef);
  if (!theta.ok() || !theta_prop.ok() || !beta.ok() || !beta_prop.ok() || !gamma.ok() ||
      !gamma_prop.ok() || !eps_theta.ok() || !eps_beta.ok() || !eps_gamma.ok() ||
      !Leps.ok() || !Ktheta.ok() || !L.ok() || !Btime.ok() || !Bgrid.ok())
    return false;

  // 2.-4. Cholesky factor, scales, bases.
  cholesky(L.get(), static_cast<int>(nmove), Sigma);
  double s_theta = scale_theta, s_beta = scale_beta, s_gamma = scale_gamma;
  if (!cubicbsplines(grid, sz.ngrid, xl, xr, nseg, Bgrid.get())) return false;
  if (!cubicbsplines(time, sz.n, xl, xr, nseg, Btime.get())) return false;

  // 5.-7. Starting state.
  for (idx j = 0; j < ncoef; ++j) theta[j] = theta0[j];
  for (idx j = 0; j < nbeta; ++j) beta[j] = beta0[j];
  for (idx j = 0; j < ngamma; ++j) gamma[j] = gamma0[j];
  tau_chain[0] = tau0;

  auto eval = [&](const double *th, const double *be, const double *ga, double tau,
                  double *lp) {
    return logpost(sz.n, status, ncoef, th, Btime.get(), Bgrid.get(), sz.ngrid, gridstep,
                   gridindex, K, tau, X, be, nbeta, Z, ga, ngamma, sd_reg, lp);
  };
  double lp_current = 0.0, lp_prop = 0.0;
  if (!eval(theta.get(), beta.get(), gamma.get(), tau_chain[0], &lp_current)) return false;

  const int n_move = static_cast<int>(nmove > 0 ? nmove : 0);
  const int n_beta = static_cast<int>(nbeta > 0 ? nbeta : 0);
  const int n_gamma = static_cast<int>(ngamma > 0 ? ngamma : 0);
  const int one = 1;
  for (int it = 1; it <= niter; ++it) {
    const idx i = it - 1;  // 0-based column
    // 1. Spline block.
    rnorm_(&n_move, eps_theta.get());
    matmul(L.get(), false, eps_theta.get(), false, nmove, nmove, 1, Leps.get());
    for (idx j = 0; j < nmove; ++j) theta_prop[j] = Leps[j] * s_theta + theta[j];
    if (ncoef >= 1) theta_prop[ncoef - 1] = 10.0;
    if (!eval(theta_prop.get(), beta.get(), gamma.get(), tau_chain[i], &lp_prop)) return false;
    mhstep(ncoef, theta.get(), &lp_current, theta_prop.get(), lp_prop, it, nadapt,
           scale_theta, &s_theta, target[0], &accept[3 * i]);
    for (idx j = 0; j < ncoef; ++j) theta_chain[j + i * ncoef] = theta[j];

    // 2. Smoothing precision.
    matmul(K, false, theta.get(), false, ncoef, ncoef, 1, Ktheta.get());
    double Q = 0.0;
    for (idx j = 0; j < ncoef; ++j) Q = Q + theta[j] * Ktheta[j];
    const double tau_shape = (static_cast<double>(ncoef) + nu) * 0.5;
    const double tau_rate = ((nu + delta_chain[i]) + Q) * 0.5;
    rgamma_(&one, &tau_chain[i + 1], &tau_shape, &tau_rate);

    // 3. Rate of tau.
    const double delta_shape = nu * 0.5 + a_delta;
    const double delta_rate = (nu * tau_chain[i + 1]) * 0.5 + b_delta;
    rgamma_(&one, &delta_chain[i + 1], &delta_shape, &delta_rate);

    // 4. Current log-posterior at the new tau.
    if (!eval(theta.get(), beta.get(), gamma.get(), tau_chain[i + 1], &lp_current)) return false;

    // 5. Long-term block.
    rnorm_(&n_beta, eps_beta.get());
    for (idx j = 0; j < nbeta; ++j) beta_prop[j] = eps_beta[j] * s_beta + beta[j];
    if (!eval(theta.get(), beta_prop.get(), gamma.get(), tau_chain[i + 1], &lp_prop)) return false;
    mhstep(nbeta, beta.get(), &lp_current, beta_prop.get(), lp_prop, it, nadapt, scale_beta,
           &s_beta, target[1], &accept[3 * i + 1]);
    for (idx j = 0; j < nbeta; ++j) beta_chain[j + i * nbeta] = beta[j];

    // 6. Short-term block.
    rnorm_(&n_gamma, eps_gamma.get());
    for (idx j = 0; j < ngamma; ++j) gamma_prop[j] = eps_gamma[j] * s_gamma + gamma[j];
    if (!eval(theta.get(), beta.get(), gamma_prop.get(), tau_chain[i + 1], &lp_prop)) return false;
    mhstep(ngamma, gamma.get(), &lp_current, gamma_prop.get(), lp_prop, it, nadapt,
           scale_gamma, &s_gamma, target[2], &accept[3 * i + 2]);
    for (idx j = 0; j < ngamma; ++j) gamma_chain[j + i * ngamma] = gamma[j];
  }
  return true;
}

}  // namespace

}  // namespace corvane

CORVANE_API void promtimerightcensoring_(
    const int *degree, const int *nseg, const int *n, const double *time, const int *status,
    const double *X, const double *Z, const int *nbeta, const int *ngamma, const double *xl,
    const double *xr, const int *ngrid, const double *grid, const int *gridindex,
    const double *gridstep, const int *niter, const int *nadapt, const double *nu,
    const double *delta0, double *delta_chain, const double *a_delta, const double *b_delta,
    const double *scale_theta, const double *scale_beta, const double *scale_gamma,
    const double *theta0, const double *beta0, const double *gamma0, const double *sd_reg,
    const double *target, int *accept, double *theta_chain, double *beta_chain,
    double *gamma_chain, const double *Sigma, const double *tau0, double *tau_chain,
    const double *K) {
  const corvane::Sizes sz = {*n, *nbeta, *ngamma, static_cast<corvane::idx>(*degree) + *nseg,
                             *ngrid, *niter};
  delta_chain[0] = *delta0;
  if (*degree != 3) {
    tau_chain[0] = *tau0;
    corvane::fill_unsampled(sz, delta_chain, tau_chain, accept, theta_chain, beta_chain,
                            gamma_chain);
    return;
  }
  if (sz.ncoef - 1 <= 0) {
    // The proposal covariance has no valid order: LAPACK rejects it through
    // the host's error handler, before any working state exists.
    double none = 0.0;
    corvane::cholesky(&none, static_cast<int>(sz.ncoef - 1), Sigma);
    return;
  }
  if (!corvane::run(sz, *nseg, time, status, X, Z, *xl, *xr, grid, gridindex, *gridstep,
                    *niter, *nadapt, *nu, delta_chain, *a_delta, *b_delta, *scale_theta,
                    *scale_beta, *scale_gamma, theta0, beta0, gamma0, *sd_reg, target,
                    accept, theta_chain, beta_chain, gamma_chain, Sigma, *tau0, tau_chain, K))
    corvane::scratch_failure("promtimerightcensoring_");
}
