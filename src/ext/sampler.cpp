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
// The right-censored terms are those of that sampler: formed once per level
// of what they depend on (sampler/levels.h), kept for the current state,
// and recomputed only where a proposal changes them.  The corrections of the
// extension (terms.h) are kept in the same way: theta and gamma change their
// per-row parts, every block their sum.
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
#include <memory>
#include <new>

namespace corvane {
namespace ext {

namespace {

// Threads join a run only when a term array has at least this many levels,
// and at least half as many as there are observations, as in the
// right-censored sampler.
constexpr idx kMinShared = 16384;

// The terms of one state: the right-censored ones by level, the
// corrections' per-row parts and their sum.
struct State {
  LevelTerms lt{};
  ExtParts x{};
  double E = 0.0;
  // a proposal's correction parts (dF, logdF, fb) and eb in the spare set
  bool new_parts = false, new_eb = false;
};

// The arrays a block's proposal forms anew.
constexpr unsigned bit(TermArray a) { return 1u << a; }
constexpr unsigned kSplineArrays = bit(kEe) | bit(kC) | bit(kS) | bit(kF) | bit(kLogF);
constexpr unsigned kLongtermArrays = bit(kLambda) | bit(kLogLambda);
constexpr unsigned kShorttermArrays = bit(kEw) | bit(kS) | bit(kF) | bit(kLogF);

void pause_point(void *) {
  PutRNGstate();
  R_CheckUserInterrupt();
  GetRNGstate();
}

// The model, its working memory and the current state of one run or one
// evaluation.  The current state owns one set of arrays; a proposal shares
// them except those it forms anew, which it writes into the spare set; an
// accepted proposal hands the arrays it replaced to the spare set.
class Model {
 public:
  ExtModel x;
  State cur, spare;
  std::unique_ptr<Workers> workers;

  bool make(const RunInputs &in, idx nbeta, idx ngamma) {
    const idx ncoef = in.nseg + 3;
    if (!ext_model(in.n, in.time, in.status, ncoef, in.nseg, in.xl, in.xr, in.ngrid, in.grid,
                   in.gridstep, in.gridindex, in.X, nbeta, in.Z, ngamma, in.sd_reg, in.K,
                   in.ext, x))
      return false;
    idx tsize[kTermArrays] = {0};
    if (x.m.valid) term_sizes(x.lv, x.m, tsize);
    const idx nc[kExtPartsPerObservation] = {x.bg.count, x.itv.nlev, x.itv.nlev,
                                             x.bg.count};
    idx total = 0;
    for (int a = 0; a < kTermArrays; ++a) total += tsize[a];
    for (idx c : nc) total += c;
    if (!pool_.allocate(2 * total) || !g_.allocate(correction_scratch(x)) ||
        !order_.allocate(3 * x.itv.count))
      return false;
    double *next = pool_.get();
    for (State *st : {&cur, &spare}) {
      for (int a = 0; a < kTermArrays; ++a) {
        st->lt.a[a] = next;
        next += tsize[a];
      }
      double **parts[kExtPartsPerObservation] = {&st->x.eb, &st->x.dF, &st->x.logdF,
                                                 &st->x.fb};
      for (int q = 0; q < kExtPartsPerObservation; ++q) {
        *parts[q] = next;
        next += nc[q];
      }
    }
    idx longest = 0;
    for (int a = 0; a < kTermArrays; ++a)
      if (tsize[a] > longest) longest = tsize[a];
    const bool shared = longest >= kMinShared && 2 * longest >= x.m.n;
    workers.reset(new (std::nothrow) Workers(shared ? configured_threads() : 1));
    return workers != nullptr;
  }

  // Every term of the state (theta, beta, gamma) into cur; its log-posterior
  // at tau.  NaN for an invalid grid, with Q set.
  double all_terms(const double *theta, const double *beta, const double *gamma,
                   double tau) {
    const CureModel &m = x.m;
    if (!m.valid) {
      cur.lt.t.Q = penalty_quadratic(m, theta);
      return std::numeric_limits<double>::quiet_NaN();
    }
    level_all_terms(m, x.lv, *workers, theta, beta, gamma, cur.lt);
    cur.lt.t.prior = prior_term(beta, m.nbeta, gamma, m.ngamma, m.sd_reg);
    cur.E = 0.0;
    if (x.any()) {
      background_eta(x, theta, cur.x.eb);
      cur.E = correction_terms(x, cur.lt, beta, cur.lt.a[kLambda], cur.x, g(), order());
    }
    return lp(tau);
  }

  double lp(double tau) const {
    return x.m.valid ? ext_combine(x, cur.lt.t, cur.E, tau)
                     : std::numeric_limits<double>::quiet_NaN();
  }

  // A proposal state: the current one with the arrays in `changes`, the
  // correction parts when `parts` and eb when `eb` redirected to the spare
  // set.
  State proposal(unsigned changes, bool parts, bool eb) const {
    State p = cur;
    for (int a = 0; a < kTermArrays; ++a)
      if (changes & (1u << a)) p.lt.a[a] = spare.lt.a[a];
    p.new_parts = parts;
    p.new_eb = eb;
    if (parts) {
      p.x.dF = spare.x.dF;
      p.x.logdF = spare.x.logdF;
      p.x.fb = spare.x.fb;
    }
    if (eb) p.x.eb = spare.x.eb;
    return p;
  }

  // The proposal p becomes the current state.
  void accept(State p) {
    for (int a = 0; a < kTermArrays; ++a)
      if (p.lt.a[a] != cur.lt.a[a]) spare.lt.a[a] = cur.lt.a[a];
    if (p.new_eb) spare.x.eb = cur.x.eb;
    if (p.new_parts) {
      spare.x.dF = cur.x.dF;
      spare.x.logdF = cur.x.logdF;
      spare.x.fb = cur.x.fb;
    }
    p.new_parts = p.new_eb = false;
    cur = p;
  }

  // Scratch for the interval terms.
  double *g() { return g_.get(); }
  idx *order() { return order_.get(); }

 private:
  Scratch<double> pool_;
  Scratch<double> g_;
  Scratch<idx> order_;
};

}  // namespace

bool logpost(const RunInputs &in, const double *theta, const double *beta,
             const double *gamma, double tau, double *value) {
  Model md;
  if (!md.make(in, in.nbeta > 0 ? in.nbeta : 0, in.ngamma > 0 ? in.ngamma : 0)) return false;
  *value = md.all_terms(theta, beta, gamma, tau);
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
  // model's rows and levels, which read the data.
  const idx nobs = in.n > 0 ? in.n : 0;
  const idx ngrid = in.ngrid > 0 ? in.ngrid : 0;
  Scratch<double> theta(ncoef), theta_prop(ncoef), beta(nbeta), beta_prop(nbeta);
  Scratch<double> gamma(ngamma), gamma_prop(ngamma), eps(nmove > nbeta ? nmove : nbeta);
  Scratch<double> eps_gamma(ngamma), Leps(nmove), L(nmove * nmove);
  if (!theta.ok() || !theta_prop.ok() || !beta.ok() || !beta_prop.ok() || !gamma.ok() ||
      !gamma_prop.ok() || !eps.ok() || !eps_gamma.ok() || !Leps.ok() || !L.ok())
    return RunStatus::no_memory;
  Model md;
  if (!md.make(in, nbeta, ngamma)) return RunStatus::no_memory;
  const ExtModel &x = md.x;
  const CureModel &m = x.m;
  Workers &w = *md.workers;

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
  double lp_current = md.all_terms(theta.get(), beta.get(), gamma.get(), out.tau_chain[0]);
  double lp_prop = nan;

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

    // 1. Spline block: the theta terms, and the corrections, change.
    for (idx j = 0; j < nmove; ++j) eps[j] = norm_rand();
    lower_times(L.get(), nmove, eps.get(), Leps.get());
    for (idx j = 0; j < nmove; ++j) theta_prop[j] = Leps[j] * s_theta + theta[j];
    theta_prop[ncoef - 1] = 10.0;
    State p = md.proposal(kSplineArrays, true, true);
    if (m.valid) {
      level_spline_terms(m, x.lv, w, theta_prop.get(), p.lt);
      if (x.any()) {
        background_eta(x, theta_prop.get(), p.x.eb);
        p.E = correction_terms(x, p.lt, beta.get(), p.lt.a[kLambda], p.x, md.g(), md.order());
      }
      lp_prop = ext_combine(x, p.lt.t, p.E, out.tau_chain[i]);
    } else {
      p.lt.t.Q = penalty_quadratic(m, theta_prop.get());
      lp_prop = nan;
    }
    {
      const int nb = static_cast<int>(ncoef);
      mhstep(&nb, theta.get(), &lp_current, theta_prop.get(), &lp_prop, &it, &nadapt,
             &scale_theta, &s_theta, &target[0], &acc_flags[0]);
    }
    if (acc_flags[0] == 1) md.accept(p);
    for (idx j = 0; j < ncoef; ++j) out.theta_chain[j + i * ncoef] = theta[j];

    // 2.-3. tau and delta.
    const double tau_rate = ((nu + out.delta_chain[i]) + md.cur.lt.t.Q) * 0.5;
    out.tau_chain[i + 1] = Rf_rgamma(tau_shape, 1.0 / tau_rate);
    const double delta_rate = (nu * out.tau_chain[i + 1]) * 0.5 + b_delta;
    out.delta_chain[i + 1] = Rf_rgamma(delta_shape, 1.0 / delta_rate);

    // 4. The current log-posterior at the new tau.
    const double tau = out.tau_chain[i + 1];
    lp_current = md.lp(tau);

    // 5. Long-term block: lambda, L1, L3, the prior and the correction sum.
    for (idx j = 0; j < nbeta; ++j) eps[j] = norm_rand();
    for (idx j = 0; j < nbeta; ++j) beta_prop[j] = eps[j] * s_beta + beta[j];
    p = md.proposal(kLongtermArrays, false, false);
    if (nbeta <= 0) {
      lp_prop = lp_current;
    } else if (!m.valid) {
      lp_prop = nan;
    } else {
      level_longterm_terms(m, x.lv, w, beta_prop.get(), p.lt);
      p.lt.t.prior = prior_term(beta_prop.get(), m.nbeta, gamma.get(), m.ngamma, m.sd_reg);
      if (x.any())
        p.E = correction_sum(x, p.lt.t.La, beta_prop.get(), p.lt.a[kLambda], p.x, md.g());
      lp_prop = ext_combine(x, p.lt.t, p.E, tau);
    }
    {
      const int nb = static_cast<int>(nbeta);
      mhstep(&nb, beta.get(), &lp_current, beta_prop.get(), &lp_prop, &it, &nadapt,
             &scale_beta, &s_beta, &target[1], &acc_flags[1]);
    }
    if (acc_flags[1] == 1 && nbeta > 0 && m.valid) md.accept(p);
    for (idx j = 0; j < nbeta; ++j) out.beta_chain[j + i * nbeta] = beta[j];

    // 6. Short-term block: exp(w), the survival terms, the prior and the
    //    corrections.
    for (idx j = 0; j < ngamma; ++j) eps_gamma[j] = norm_rand();
    for (idx j = 0; j < ngamma; ++j) gamma_prop[j] = eps_gamma[j] * s_gamma + gamma[j];
    p = md.proposal(kShorttermArrays, true, false);
    if (ngamma <= 0) {
      lp_prop = lp_current;
    } else if (!m.valid) {
      lp_prop = nan;
    } else {
      level_shortterm_terms(m, x.lv, w, gamma_prop.get(), p.lt);
      p.lt.t.prior = prior_term(beta.get(), m.nbeta, gamma_prop.get(), m.ngamma, m.sd_reg);
      if (x.any()) {
        // eta, and so eb, does not depend on gamma
        p.E = correction_terms(x, p.lt, beta.get(), p.lt.a[kLambda], p.x, md.g(), md.order());
      }
      lp_prop = ext_combine(x, p.lt.t, p.E, tau);
    }
    {
      const int nb = static_cast<int>(ngamma);
      mhstep(&nb, gamma.get(), &lp_current, gamma_prop.get(), &lp_prop, &it, &nadapt,
             &scale_gamma, &s_gamma, &target[2], &acc_flags[2]);
    }
    if (acc_flags[2] == 1 && ngamma > 0 && m.valid) md.accept(p);
    for (idx j = 0; j < ngamma; ++j) out.gamma_chain[j + i * ngamma] = gamma[j];
  }
  *iterations = niter > 0 ? niter : 0;
  return RunStatus::done;
}

}  // namespace ext
}  // namespace corvane
