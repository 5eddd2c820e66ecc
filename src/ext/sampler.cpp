// The extended sampler: the adaptive Metropolis-within-Gibbs sampler of the
// promotion time cure model with delayed entry, interval censoring and a
// background hazard.
//
// The iteration is that of the right-censored sampler, step for step and
// draw for draw: theta block (ncoef - 1 normals, proposal L eps s_theta +
// theta, last coefficient 10), tau and delta from their gamma full
// conditionals, the current log-posterior at the new tau, then the beta and
// the gamma block.  Normals and gamma deviates come from R's generator; the
// three Metropolis decisions of an iteration are made by Corvane's own
// exported mhstep_, so that they draw from Corvane's one uniform stream,
// three uniforms per iteration, exactly as the right-censored sampler does.
// With no entry times, intervals or background rates the chains are those of
// promtimerightcensoring_ for the same inputs and the same state of both
// streams, to the last bit.
//
// As in that sampler, each state keeps its terms and a proposal recomputes
// only the ones it changes; the corrections of the extension (terms.h) are
// kept in the same way: theta and gamma change their per-row parts, every
// block their sum.
//
// Between iterations, at most every few milliseconds of work, the run saves
// R's generator state, lets R check for a user interrupt inside
// R_ToplevelExec (which catches the interrupt's jump before it reaches any
// frame of this library) and loads the state again.  An interrupted run
// stops there and reports the iterations it completed.
#include "ext/sampler.h"

#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace corvane {
namespace ext {

namespace {

// The cached parts of one state.
struct Parts {
  double *ee, *C, *ew, *lambda, *F;
  ExtParts x;
};

double *carve(double *&next, idx count) {
  double *p = next;
  next += count;
  return p;
}

void pause_point(void *) {
  PutRNGstate();
  R_CheckUserInterrupt();
  GetRNGstate();
}

// The full terms of a state into p and t; returns its log-posterior.
double state_terms(const ExtModel &x, const double *theta, const double *beta,
                   const double *gamma, double tau, const double *Z, Parts &p, double *S,
                   Terms &t, double *E) {
  const CureModel &m = x.m;
  t.Q = spline_terms(m, theta, p.ee, p.C);
  background_eta(x, theta, p.x.eb);
  exp_linear(Z, m.n, m.ngamma, gamma, p.ew);
  longterm_terms(m, beta, p.lambda, nullptr, nullptr);
  t.L2 = survival_terms(m, p.C, p.ew, p.ee, p.lambda, p.F, S, &t.L3);
  t.L1 = longterm_log(m, p.lambda);
  t.prior = prior_term(beta, m.nbeta, gamma, m.ngamma, m.sd_reg);
  *E = 0.0;
  if (x.any()) {
    correction_parts(x, p.C, p.ew, p.x);
    *E = correction_sum(x, p.lambda, p.x);
  }
  return ext_combine(x, t, *E, tau);
}

// Scratch for the parts of one or two states, sized from the arguments.
struct Pool {
  Scratch<double> block;
  Parts cur, prop;
  double *S = nullptr;
  bool make(idx nobs, idx ngrid, int nstates) {
    const idx per_state = 5 * nobs + ngrid + kExtPartsPerObservation * nobs;
    if (!block.allocate(nstates * per_state + nobs)) return false;
    double *next = block.get();
    Parts *states[2] = {&cur, &prop};
    for (int s = 0; s < nstates; ++s) {
      Parts *p = states[s];
      p->ee = carve(next, nobs);
      p->ew = carve(next, nobs);
      p->lambda = carve(next, nobs);
      p->F = carve(next, nobs);
      p->C = carve(next, ngrid);
      p->x.eb = carve(next, nobs);
      p->x.Fa = carve(next, nobs);
      p->x.dF = carve(next, nobs);
      p->x.fb = carve(next, nobs);
      carve(next, nobs);  // spare row, keeps the per-state count
    }
    S = carve(next, nobs);
    return true;
  }
};

}  // namespace

bool logpost(const RunInputs &in, const double *theta, const double *beta,
             const double *gamma, double tau, double *value) {
  const idx ncoef = in.nseg + 3;
  ExtModel x;
  if (!ext_model(in.n, in.time, in.status, ncoef, in.nseg, in.xl, in.xr, in.ngrid, in.grid,
                 in.gridstep, in.gridindex, in.X, in.nbeta, in.Z, in.ngamma, in.sd_reg, in.K,
                 in.ext, x))
    return false;
  if (!x.m.valid) {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  Pool pool;
  if (!pool.make(in.n > 0 ? in.n : 0, in.ngrid > 0 ? in.ngrid : 0, 1)) return false;
  Terms t;
  double E;
  *value = state_terms(x, theta, beta, gamma, tau, in.Z, pool.cur, pool.S, t, &E);
  return true;
}

RunStatus run(const RunInputs &in, MhstepFn *mhstep, RunOutputs &out, idx *iterations) {
  *iterations = 0;
  const idx ncoef = in.nseg + 3, nbeta = in.nbeta > 0 ? in.nbeta : 0;
  const idx ngamma = in.ngamma > 0 ? in.ngamma : 0;
  const idx nmove = ncoef - 1;
  const idx niter = in.niter;
  const int nadapt = in.nadapt;
  const double nu = in.nu, a_delta = in.a_delta, b_delta = in.b_delta;
  const double *target = in.target;

  // Working state, allocated once: sized from the arguments first, then the
  // model's rows, which read the data.
  const idx nobs = in.n > 0 ? in.n : 0;
  const idx ngrid = in.ngrid > 0 ? in.ngrid : 0;
  Scratch<double> theta(ncoef), theta_prop(ncoef), beta(nbeta), beta_prop(nbeta);
  Scratch<double> gamma(ngamma), gamma_prop(ngamma), eps(nmove > nbeta ? nmove : nbeta);
  Scratch<double> eps_gamma(ngamma), Leps(nmove), L(nmove * nmove);
  Pool pool;
  if (!theta.ok() || !theta_prop.ok() || !beta.ok() || !beta_prop.ok() || !gamma.ok() ||
      !gamma_prop.ok() || !eps.ok() || !eps_gamma.ok() || !Leps.ok() || !L.ok() ||
      !pool.make(nobs, ngrid, 2))
    return RunStatus::no_memory;
  Parts &cur = pool.cur, &prop = pool.prop;
  double *S = pool.S;
  ExtModel x;
  if (!ext_model(in.n, in.time, in.status, ncoef, in.nseg, in.xl, in.xr, in.ngrid, in.grid,
                 in.gridstep, in.gridindex, in.X, nbeta, in.Z, ngamma, in.sd_reg, in.K,
                 in.ext, x))
    return RunStatus::no_memory;
  const CureModel &m = x.m;

  cholesky(L.get(), static_cast<int>(nmove), in.Sigma);
  double s_theta = in.scale_theta, s_beta = in.scale_beta, s_gamma = in.scale_gamma;
  const double scale_theta = in.scale_theta, scale_beta = in.scale_beta,
               scale_gamma = in.scale_gamma;

  for (idx j = 0; j < ncoef; ++j) theta[j] = in.theta0[j];
  for (idx j = 0; j < nbeta; ++j) beta[j] = in.beta0[j];
  for (idx j = 0; j < ngamma; ++j) gamma[j] = in.gamma0[j];
  out.tau_chain[0] = in.tau0;
  out.delta_chain[0] = in.delta0;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  Terms t;
  double E = 0.0, Ep = 0.0;
  double lp_current = nan, lp_prop = nan;
  if (m.valid) {
    lp_current = state_terms(x, theta.get(), beta.get(), gamma.get(), out.tau_chain[0], in.Z,
                             cur, S, t, &E);
  } else {
    t.Q = penalty_quadratic(m, theta.get());
  }

  const double tau_shape = (static_cast<double>(ncoef) + nu) * 0.5;
  const double delta_shape = nu * 0.5 + a_delta;
  const idx every = 50000 / (nobs + ngrid + 16) + 1;  // iterations between checks
  for (idx i = 0; i < niter; ++i) {
    if (i > 0 && i % every == 0 && !R_ToplevelExec(pause_point, nullptr)) {
      *iterations = i;
      return RunStatus::interrupted;
    }
    const int it = static_cast<int>(i + 1);
    int *acc_flags = &out.accept[3 * i];

    // 1. Spline block: the theta parts, and the corrections, change.
    for (idx j = 0; j < nmove; ++j) eps[j] = norm_rand();
    lower_times(L.get(), nmove, eps.get(), Leps.get());
    for (idx j = 0; j < nmove; ++j) theta_prop[j] = Leps[j] * s_theta + theta[j];
    theta_prop[ncoef - 1] = 10.0;
    Terms tp = t;
    if (m.valid) {
      tp.Q = spline_terms(m, theta_prop.get(), prop.ee, prop.C);
      background_eta(x, theta_prop.get(), prop.x.eb);
      tp.L2 = survival_terms(m, prop.C, cur.ew, prop.ee, cur.lambda, prop.F, S, &tp.L3);
      if (x.any()) {
        ExtParts px = prop.x;
        correction_parts(x, prop.C, cur.ew, px);
        Ep = correction_sum(x, cur.lambda, px);
      }
      lp_prop = ext_combine(x, tp, Ep, out.tau_chain[i]);
    } else {
      tp.Q = penalty_quadratic(m, theta_prop.get());
      lp_prop = nan;
    }
    {
      const int nb = static_cast<int>(ncoef);
      mhstep(&nb, theta.get(), &lp_current, theta_prop.get(), &lp_prop, &it, &nadapt,
             &scale_theta, &s_theta, &target[0], &acc_flags[0]);
    }
    if (acc_flags[0] == 1) {
      t.Q = tp.Q;
      t.L2 = tp.L2;
      t.L3 = tp.L3;
      E = Ep;
      std::swap(cur.ee, prop.ee);
      std::swap(cur.C, prop.C);
      std::swap(cur.F, prop.F);
      std::swap(cur.x.eb, prop.x.eb);
      std::swap(cur.x.Fa, prop.x.Fa);
      std::swap(cur.x.dF, prop.x.dF);
      std::swap(cur.x.fb, prop.x.fb);
    }
    for (idx j = 0; j < ncoef; ++j) out.theta_chain[j + i * ncoef] = theta[j];

    // 2.-3. tau and delta.
    const double tau_rate = ((nu + out.delta_chain[i]) + t.Q) * 0.5;
    out.tau_chain[i + 1] = Rf_rgamma(tau_shape, 1.0 / tau_rate);
    const double delta_rate = (nu * out.tau_chain[i + 1]) * 0.5 + b_delta;
    out.delta_chain[i + 1] = Rf_rgamma(delta_shape, 1.0 / delta_rate);

    // 4. The current log-posterior at the new tau.
    const double tau = out.tau_chain[i + 1];
    lp_current = m.valid ? ext_combine(x, t, E, tau) : nan;

    // 5. Long-term block: lambda, L1, L3, the prior and the correction sum.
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
      tp.prior = prior_term(beta_prop.get(), m.nbeta, gamma.get(), m.ngamma, m.sd_reg);
      if (x.any()) Ep = correction_sum(x, prop.lambda, cur.x);
      lp_prop = ext_combine(x, tp, Ep, tau);
    }
    {
      const int nb = static_cast<int>(nbeta);
      mhstep(&nb, beta.get(), &lp_current, beta_prop.get(), &lp_prop, &it, &nadapt,
             &scale_beta, &s_beta, &target[1], &acc_flags[1]);
    }
    if (acc_flags[1] == 1 && nbeta > 0 && m.valid) {
      t.L1 = tp.L1;
      t.L3 = tp.L3;
      t.prior = tp.prior;
      E = Ep;
      std::swap(cur.lambda, prop.lambda);
    }
    for (idx j = 0; j < nbeta; ++j) out.beta_chain[j + i * nbeta] = beta[j];

    // 6. Short-term block: ew, F, L2, L3, the prior and the corrections.
    for (idx j = 0; j < ngamma; ++j) eps_gamma[j] = norm_rand();
    for (idx j = 0; j < ngamma; ++j) gamma_prop[j] = eps_gamma[j] * s_gamma + gamma[j];
    tp = t;
    if (ngamma <= 0) {
      lp_prop = lp_current;
    } else if (!m.valid) {
      lp_prop = nan;
    } else {
      exp_linear(in.Z, m.n, m.ngamma, gamma_prop.get(), prop.ew);
      tp.L2 = survival_terms(m, cur.C, prop.ew, cur.ee, cur.lambda, prop.F, S, &tp.L3);
      tp.prior = prior_term(beta.get(), m.nbeta, gamma_prop.get(), m.ngamma, m.sd_reg);
      if (x.any()) {
        ExtParts px = prop.x;
        px.eb = cur.x.eb;  // eta does not depend on gamma
        correction_parts(x, cur.C, prop.ew, px);
        Ep = correction_sum(x, cur.lambda, px);
      }
      lp_prop = ext_combine(x, tp, Ep, tau);
    }
    {
      const int nb = static_cast<int>(ngamma);
      mhstep(&nb, gamma.get(), &lp_current, gamma_prop.get(), &lp_prop, &it, &nadapt,
             &scale_gamma, &s_gamma, &target[2], &acc_flags[2]);
    }
    if (acc_flags[2] == 1 && ngamma > 0 && m.valid) {
      t.L2 = tp.L2;
      t.L3 = tp.L3;
      t.prior = tp.prior;
      E = Ep;
      std::swap(cur.ew, prop.ew);
      std::swap(cur.F, prop.F);
      std::swap(cur.x.Fa, prop.x.Fa);
      std::swap(cur.x.dF, prop.x.dF);
      std::swap(cur.x.fb, prop.x.fb);
    }
    for (idx j = 0; j < ngamma; ++j) out.gamma_chain[j + i * ngamma] = gamma[j];
  }
  *iterations = niter > 0 ? niter : 0;
  return RunStatus::done;
}

}  // namespace ext
}  // namespace corvane
