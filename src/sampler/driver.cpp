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
//
// Each log-posterior is the value logpost_ gives for the same state, to the
// last bit, but only the terms a step changes are formed again (see
// posterior.h): a spline proposal recomputes the spline terms, F, L2 and L3;
// the tau draw only the penalty; a beta proposal lambda, L1, L3 and the
// prior; a gamma proposal exp(w), F, L2, L3 and the prior.  The basis
// products skip the zero entries of the banded bases.  R's generator state
// is loaded once before the first iteration and saved once after the last:
// nothing else draws from it in between, so the deviates are those of the
// one bracket per batch of draws.  All working memory is taken before the
// first iteration.
#include <R_ext/Random.h>
#include <Rmath.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "corvane_internal.h"
#include "sampler/posterior.h"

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

// The parts of the log-posterior that depend on theta (ee, C, F with the
// sums L2, L3 and Q), on gamma (ew, F) and on beta (lambda) are kept for the
// current state; a proposal forms its own copies and an accepted one swaps
// them in.  Every cached part is formed exactly as the full evaluation forms
// it, so each combined value equals logpost_ of the same state to the bit.
struct Parts {
  double *ee, *C, *ew, *lambda, *F;
};

// The per-observation and per-grid-point parts of the current and the
// proposed state, and the scratch S, live in one block sized from the
// call's arguments alone (n observations, at most n events, ngrid grid
// points): it is taken before any observation is read, and sizes no memory
// could hold fail there, as one request.
constexpr idx kPartsPerObservation = 9;  // ee, ew, lambda, F twice; S
constexpr idx kPartsPerGridPoint = 2;    // C twice

double *carve(double *&next, idx count) {
  double *p = next;
  next += count;
  return p;
}

// out = L eps for the lower factor L (m x m, zeros above the diagonal): with
// every deviate finite the zeros add signed zeros, which change no sum, so
// each row stops at the diagonal; otherwise all m products are summed.
void lower_times(const double *L, idx m, const double *eps, double *out) {
  const bool dense = !all_finite(eps, m);
  for (idx i = 0; i < m; ++i) {
    const idx last = dense ? m : i + 1;
    double s = 0.0;
    for (idx n = 0; n < last; ++n) s += L[i + n * m] * eps[n];
    out[i] = s;
  }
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
  const idx nmove = ncoef - 1;

  // 1. Working state, allocated once: the current and the proposed copy of
  //    every cached part and the deviates first, sized from the arguments;
  //    then the model's rows, which read the data.
  const idx nobs = sz.n > 0 ? sz.n : 0;
  const idx ngrid = sz.ngrid > 0 ? sz.ngrid : 0;
  Scratch<double> theta(ncoef), theta_prop(ncoef), beta(nbeta), beta_prop(nbeta);
  Scratch<double> gamma(ngamma), gamma_prop(ngamma), eps(nmove > nbeta ? nmove : nbeta);
  Scratch<double> eps_gamma(ngamma), Leps(nmove), L(nmove * nmove);
  Scratch<double> pool(kPartsPerObservation * nobs + kPartsPerGridPoint * ngrid);
  if (!theta.ok() || !theta_prop.ok() || !beta.ok() || !beta_prop.ok() || !gamma.ok() ||
      !gamma_prop.ok() || !eps.ok() || !eps_gamma.ok() || !Leps.ok() || !L.ok() ||
      !pool.ok())
    return false;
  double *next = pool.get();
  Parts cur, prop;
  for (Parts *p : {&cur, &prop}) {
    p->ee = carve(next, nobs);
    p->ew = carve(next, nobs);
    p->lambda = carve(next, nobs);
    p->F = carve(next, nobs);
    p->C = carve(next, ngrid);
  }
  double *S = carve(next, nobs);
  CureModel m;
  if (!model_frame(sz.n, status, ncoef, sz.ngrid, gridstep, gridindex, X, nbeta, Z, ngamma,
                   sd_reg, m) ||
      !model_penalty(K, m))
    return false;

  // 2.-4. Cholesky factor, scales, bases (only the rows the model reads).
  cholesky(L.get(), static_cast<int>(nmove), Sigma);
  double s_theta = scale_theta, s_beta = scale_beta, s_gamma = scale_gamma;
  if (m.valid && !model_bases_spline(time, grid, xl, xr, nseg, m)) return false;

  // 5.-7. Starting state and its log-posterior at tau0.
  for (idx j = 0; j < ncoef; ++j) theta[j] = theta0[j];
  for (idx j = 0; j < nbeta; ++j) beta[j] = beta0[j];
  for (idx j = 0; j < ngamma; ++j) gamma[j] = gamma0[j];
  tau_chain[0] = tau0;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  Terms t;  // of the current state
  double lp_current = nan, lp_prop = nan;
  if (m.valid) {
    t.Q = spline_terms(m, theta.get(), cur.ee, cur.C);
    exp_linear(Z, m.n, m.ngamma, gamma.get(), cur.ew);
    longterm_terms(m, beta.get(), cur.lambda, nullptr, nullptr);
    t.L2 = survival_terms(m, cur.C, cur.ew, cur.ee, cur.lambda, cur.F, S, &t.L3);
    t.L1 = longterm_log(m, cur.lambda);
    t.prior = prior_term(beta.get(), m.nbeta, gamma.get(), m.ngamma, sd_reg);
    lp_current = combine(t, tau_chain[0]);
  } else {
    t.Q = penalty_quadratic(m, theta.get());
  }

  // R's generator state is loaded by the caller before the first iteration
  // and saved after the last.
  const double tau_shape = (static_cast<double>(ncoef) + nu) * 0.5;
  const double delta_shape = nu * 0.5 + a_delta;
  // A 64-bit counter, so that niter = INT_MAX ends; iter fits in an int.
  for (idx i = 0; i < niter; ++i) {  // i: 0-based column
    const int it = static_cast<int>(i + 1);
    int *acc_flags = &accept[3 * i];

    // 1. Spline block: only the theta parts change.
    for (idx j = 0; j < nmove; ++j) eps[j] = norm_rand();
    lower_times(L.get(), nmove, eps.get(), Leps.get());
    for (idx j = 0; j < nmove; ++j) theta_prop[j] = Leps[j] * s_theta + theta[j];
    theta_prop[ncoef - 1] = 10.0;
    Terms tp = t;
    if (m.valid) {
      tp.Q = spline_terms(m, theta_prop.get(), prop.ee, prop.C);
      tp.L2 = survival_terms(m, prop.C, cur.ew, prop.ee, cur.lambda, prop.F, S, &tp.L3);
      lp_prop = combine(tp, tau_chain[i]);
    } else {
      tp.Q = penalty_quadratic(m, theta_prop.get());
      lp_prop = nan;
    }
    mhstep(ncoef, theta.get(), &lp_current, theta_prop.get(), lp_prop, it, nadapt,
           scale_theta, &s_theta, target[0], &acc_flags[0]);
    if (acc_flags[0] == 1) {
      t.Q = tp.Q;
      t.L2 = tp.L2;
      t.L3 = tp.L3;
      std::swap(cur.ee, prop.ee);
      std::swap(cur.C, prop.C);
      std::swap(cur.F, prop.F);
    }
    for (idx j = 0; j < ncoef; ++j) theta_chain[j + i * ncoef] = theta[j];

    // 2.-3. tau and delta; Q of the current theta is the cached one.
    const double tau_rate = ((nu + delta_chain[i]) + t.Q) * 0.5;
    tau_chain[i + 1] = Rf_rgamma(tau_shape, 1.0 / tau_rate);
    const double delta_rate = (nu * tau_chain[i + 1]) * 0.5 + b_delta;
    delta_chain[i + 1] = Rf_rgamma(delta_shape, 1.0 / delta_rate);

    // 4. The current log-posterior at the new tau: only the penalty changes.
    const double tau = tau_chain[i + 1];
    lp_current = m.valid ? combine(t, tau) : nan;

    // 5. Long-term block: lambda, L1, L3 and the prior change.  Without
    //    coefficients the proposal is the current state itself.
    for (idx j = 0; j < nbeta; ++j) eps[j] = norm_rand();
    for (idx j = 0; j < nbeta; ++j) beta_prop[j] = eps[j] * s_beta + beta[j];
    tp = t;
    if (nbeta <= 0) {
      lp_prop = lp_current;
    } else if (!m.valid) {
      lp_prop = nan;
    } else {
      longterm_terms(m, beta_prop.get(), prop.lambda, cur.F, &tp.L3);
      tp.L1 = longterm_log(m, prop.lambda);
      tp.prior = prior_term(beta_prop.get(), m.nbeta, gamma.get(), m.ngamma, sd_reg);
      lp_prop = combine(tp, tau);
    }
    mhstep(nbeta, beta.get(), &lp_current, beta_prop.get(), lp_prop, it, nadapt, scale_beta,
           &s_beta, target[1], &acc_flags[1]);
    if (acc_flags[1] == 1 && nbeta > 0 && m.valid) {
      t.L1 = tp.L1;
      t.L3 = tp.L3;
      t.prior = tp.prior;
      std::swap(cur.lambda, prop.lambda);
    }
    for (idx j = 0; j < nbeta; ++j) beta_chain[j + i * nbeta] = beta[j];

    // 6. Short-term block: ew, F, L2, L3 and the prior change.
    for (idx j = 0; j < ngamma; ++j) eps_gamma[j] = norm_rand();
    for (idx j = 0; j < ngamma; ++j) gamma_prop[j] = eps_gamma[j] * s_gamma + gamma[j];
    tp = t;
    if (ngamma <= 0) {
      lp_prop = lp_current;
    } else if (!m.valid) {
      lp_prop = nan;
    } else {
      exp_linear(Z, m.n, m.ngamma, gamma_prop.get(), prop.ew);
      tp.L2 = survival_terms(m, cur.C, prop.ew, cur.ee, cur.lambda, prop.F, S, &tp.L3);
      tp.prior = prior_term(beta.get(), m.nbeta, gamma_prop.get(), m.ngamma, sd_reg);
      lp_prop = combine(tp, tau);
    }
    mhstep(ngamma, gamma.get(), &lp_current, gamma_prop.get(), lp_prop, it, nadapt,
           scale_gamma, &s_gamma, target[2], &acc_flags[2]);
    if (acc_flags[2] == 1 && ngamma > 0 && m.valid) {
      t.L2 = tp.L2;
      t.L3 = tp.L3;
      t.prior = tp.prior;
      std::swap(cur.ew, prop.ew);
      std::swap(cur.F, prop.F);
    }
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
  // One bracket of R's generator state for the whole run, opened only when
  // something is drawn.  After a failed allocation nothing has been drawn
  // and the state is not saved back, as if it had never been loaded.
  const bool draws = *niter >= 1;
  if (draws) GetRNGstate();
  const bool ok =
      corvane::run(sz, *nseg, time, status, X, Z, *xl, *xr, grid, gridindex, *gridstep,
                   *niter, *nadapt, *nu, delta_chain, *a_delta, *b_delta, *scale_theta,
                   *scale_beta, *scale_gamma, theta0, beta0, gamma0, *sd_reg, target,
                   accept, theta_chain, beta_chain, gamma_chain, Sigma, *tau0, tau_chain, K);
  if (!ok) corvane::scratch_failure("promtimerightcensoring_");
  if (draws) PutRNGstate();
}
