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
#include <memory>
#include <new>

#include "corvane_internal.h"
#include "sampler/levels.h"
#include "sampler/posterior.h"
#include "sampler/workers.h"

namespace corvane {

namespace {

// ---- the call's arguments, grouped ----------------------------------------

// The data and the model set-up.
struct Data {
  idx n, nbeta, ngamma, ncoef, ngrid;
  const double *time;
  const int *status;
  const double *X, *Z;
  double xl, xr;
  idx nseg;
  const double *grid;
  const int *gridindex;
  double gridstep, sd_reg;
  const double *K;
};

// Hyper-parameters of tau and delta.
struct Hyper {
  double nu, a_delta, b_delta;
};

// Starting values, proposal set-up and adaptation.
struct Tuning {
  idx niter;
  int nadapt;
  double scale[3];        // theta, beta, gamma: starting scales and gains
  const double *target;   // 3 target acceptance rates
  const double *Sigma;    // (ncoef - 1) x (ncoef - 1)
  const double *theta0, *beta0, *gamma0;
  double tau0;
};

// The caller's output arrays.
struct Chains {
  int *accept;  // 3 x niter
  double *theta, *beta, *gamma;
  double *tau, *delta;  // niter + 1 each
};

// degree other than 3: the basis has nseg + 3 columns whatever the degree, so
// no model can be evaluated.  The first chain elements hold the starting
// values, every other Real element of the chains NaN, accept 0; nothing is
// drawn.
void fill_unsampled(const Data &d, idx niter, const Chains &out) {
  if (niter <= 0) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (idx i = 1; i <= niter; ++i) out.tau[i] = out.delta[i] = nan;
  for (idx e = 0; e < 3 * niter; ++e) out.accept[e] = 0;
  if (d.ncoef > 0)
    for (idx e = 0; e < d.ncoef * niter; ++e) out.theta[e] = nan;
  if (d.nbeta > 0)
    for (idx e = 0; e < d.nbeta * niter; ++e) out.beta[e] = nan;
  if (d.ngamma > 0)
    for (idx e = 0; e < d.ngamma * niter; ++e) out.gamma[e] = nan;
}

// Threads (CORVANE_NUM_THREADS) join a run only when one of its term arrays
// has at least this many levels, and at least half as many as there are
// observations (else the sums over the observations, which stay on one
// thread, dominate an iteration).
constexpr idx kMinShared = 16384;

// ---- the cached terms of a state ------------------------------------------

// The parts of the log-posterior that depend on theta, beta and gamma are
// kept for the current state, one value per level (levels.h).  The arrays
// are views into the run's pool: the current state owns one set, and a
// proposal shares the current state's arrays except those it forms anew,
// which it writes into the spare set.  An accepted proposal becomes the
// current state and hands the arrays it replaced to the spare set.

// What a block's proposal changes: the coefficients it moves, and with them
// the cached terms it forms again.
enum class Block { spline = 0, longterm = 1, shortterm = 2 };

// The term arrays each block forms anew.
constexpr unsigned bit(TermArray a) { return 1u << a; }
constexpr unsigned kChanges[3] = {
    bit(kEe) | bit(kC) | bit(kS) | bit(kF) | bit(kLogF),  // theta
    bit(kLambda) | bit(kLogLambda),                        // beta
    bit(kEw) | bit(kS) | bit(kF) | bit(kLogF)};            // gamma

// One sampler run: the model and its levels, the coefficients and cached
// terms of the current state, a spare set of term arrays, and the three
// blocks.
class Sampler {
 public:
  Sampler(const Data &d, const Tuning &tu) : d_(d), tu_(tu) {}

  // Working state and set-up (no random numbers); false when scratch
  // memory runs out.
  bool prepare();
  // The current log-posterior at tau.  An invalid grid (ngrid < 1 or a grid
  // position outside 1..ngrid) makes every log-posterior NaN: then every
  // proposal is rejected and no term beyond the penalty is ever formed.
  double lp(double tau) const {
    return m_.valid ? combine(cur_.t, tau) : std::numeric_limits<double>::quiet_NaN();
  }
  double Q() const { return cur_.t.Q; }
  // Metropolis block k of iteration i at tau: proposal, log-posterior,
  // decision, chain column.
  void step(Block k, idx i, double tau, double *lp_current, const Chains &out);

 private:
  struct Coefs {
    idx size = 0;       // coefficients of the block
    idx nmove = 0;      // of them drawn (the spline block fixes its last one)
    Scratch<double> current, proposal;
    double scale = 0.0; // running proposal scale
  };
  // Forms the proposal's terms for block k into p (a copy of the current
  // terms with the block's arrays redirected to the spare set) and returns
  // its log-posterior at tau; NaN for an invalid grid.
  double propose_terms(Block k, LevelTerms &p, double tau);

  const Data &d_;
  const Tuning &tu_;
  CureModel m_;
  Levels lv_;
  std::unique_ptr<Workers> workers_;
  Coefs coef_[3];
  Scratch<double> eps_, Leps_, L_, pool_;
  LevelTerms cur_{}, spare_{};
};

bool Sampler::prepare() {
  const idx ncoef = d_.ncoef, nmove = ncoef - 1;
  const idx sizes[3] = {ncoef, d_.nbeta, d_.ngamma};
  const double *start[3] = {tu_.theta0, tu_.beta0, tu_.gamma0};
  // 1. Working state, allocated once: the coefficients and deviates; the
  //    model's rows and levels, which read the data; both sets of term
  //    arrays.
  for (int k = 0; k < 3; ++k) {
    Coefs &c = coef_[k];
    c.size = sizes[k];
    c.nmove = k == 0 ? nmove : sizes[k];
    if (!c.current.allocate(c.size) || !c.proposal.allocate(c.size)) return false;
  }
  idx neps = nmove;
  if (d_.nbeta > neps) neps = d_.nbeta;
  if (d_.ngamma > neps) neps = d_.ngamma;
  if (!eps_.allocate(neps) || !Leps_.allocate(nmove) || !L_.allocate(nmove * nmove))
    return false;
  if (!model_frame(d_.n, d_.status, ncoef, d_.ngrid, d_.gridstep, d_.gridindex, d_.X,
                   d_.nbeta, d_.Z, d_.ngamma, d_.sd_reg, m_) ||
      !model_penalty(d_.K, m_))
    return false;

  // 2.-4. Cholesky factor, scales, grid basis and levels (only the rows the
  //    model reads).
  cholesky(L_.get(), static_cast<int>(nmove), tu_.Sigma);
  for (int k = 0; k < 3; ++k) coef_[k].scale = tu_.scale[k];
  idx tsize[kTermArrays] = {0};
  if (m_.valid) {
    if (!spline_rows(d_.grid, nullptr, m_.ngrid_used, d_.xl, d_.xr, d_.nseg, ncoef,
                     m_.Bgrid) ||
        !build_levels(m_, d_.time, d_.xl, d_.xr, d_.nseg, lv_))
      return false;
    term_sizes(lv_, m_, tsize);
  }
  idx total = 0;
  for (int a = 0; a < kTermArrays; ++a) total += tsize[a];
  if (!pool_.allocate(2 * total)) return false;
  double *next = pool_.get();
  for (LevelTerms *p : {&cur_, &spare_})
    for (int a = 0; a < kTermArrays; ++a) {
      p->a[a] = next;
      next += tsize[a];
    }
  // Threads only where a loop is long enough to share, and long against
  // the sums over the observations, which stay on this thread.
  idx longest = 0;
  for (int a = 0; a < kTermArrays; ++a)
    if (tsize[a] > longest) longest = tsize[a];
  const bool shared = longest >= kMinShared && 2 * longest >= m_.n;
  const int threads = shared ? configured_threads() : 1;
  workers_.reset(new (std::nothrow) Workers(threads));
  if (!workers_) return false;

  // 5. Starting state and its terms.
  for (int k = 0; k < 3; ++k)
    for (idx j = 0; j < sizes[k]; ++j) coef_[k].current[j] = start[k][j];
  const double *theta = coef_[0].current.get();
  const double *beta = coef_[1].current.get();
  const double *gamma = coef_[2].current.get();
  if (!m_.valid) {
    cur_.t.Q = penalty_quadratic(m_, theta);
    return true;
  }
  level_all_terms(m_, lv_, *workers_, theta, beta, gamma, cur_);
  cur_.t.prior = prior_term(beta, m_.nbeta, gamma, m_.ngamma, d_.sd_reg);
  return true;
}

double Sampler::propose_terms(Block k, LevelTerms &p, double tau) {
  if (!m_.valid) return std::numeric_limits<double>::quiet_NaN();
  const int b = static_cast<int>(k);
  for (int a = 0; a < kTermArrays; ++a)
    if (kChanges[b] & (1u << a)) p.a[a] = spare_.a[a];
  const double *beta = coef_[1].current.get();
  const double *gamma = coef_[2].current.get();
  const double *prop = coef_[b].proposal.get();
  Workers &w = *workers_;
  switch (k) {
    case Block::spline:
      level_spline_terms(m_, lv_, w, prop, p);
      break;
    case Block::longterm:
      level_longterm_terms(m_, lv_, w, prop, p);
      p.t.prior = prior_term(prop, m_.nbeta, gamma, m_.ngamma, d_.sd_reg);
      break;
    case Block::shortterm:
      level_shortterm_terms(m_, lv_, w, prop, p);
      p.t.prior = prior_term(beta, m_.nbeta, prop, m_.ngamma, d_.sd_reg);
      break;
  }
  return combine(p.t, tau);
}

void Sampler::step(Block k, idx i, double tau, double *lp_current, const Chains &out) {
  const int b = static_cast<int>(k);
  Coefs &c = coef_[b];
  // Proposal: current + step * scale, the product formed first; the spline
  // block's step is L eps and its last coefficient 10.0.
  for (idx j = 0; j < c.nmove; ++j) eps_[j] = norm_rand();
  const double *stepv = eps_.get();
  if (k == Block::spline) {
    lower_times(L_.get(), c.nmove, eps_.get(), Leps_.get());
    stepv = Leps_.get();
  }
  for (idx j = 0; j < c.nmove; ++j) c.proposal[j] = stepv[j] * c.scale + c.current[j];
  if (k == Block::spline) c.proposal[c.size - 1] = 10.0;

  // A block without coefficients proposes the current state itself.
  LevelTerms p = cur_;
  double lp_prop = *lp_current;
  if (c.size > 0) lp_prop = propose_terms(k, p, tau);

  int *accepted = &out.accept[3 * i + b];
  mhstep(c.size, c.current.get(), lp_current, c.proposal.get(), lp_prop,
         static_cast<int>(i + 1), tu_.nadapt, tu_.scale[b], &c.scale, tu_.target[b],
         accepted);
  if (*accepted == 1) {
    // The arrays the proposal replaced become the spare ones.
    for (int a = 0; a < kTermArrays; ++a)
      if (p.a[a] != cur_.a[a]) spare_.a[a] = cur_.a[a];
    cur_ = p;
  }
  double *chain = b == 0 ? out.theta : b == 1 ? out.beta : out.gamma;
  for (idx j = 0; j < c.size; ++j) chain[j + i * c.size] = c.current[j];
}

bool run(const Data &d, const Hyper &h, const Tuning &tu, const Chains &out) {
  Sampler s(d, tu);
  if (!s.prepare()) return false;
  // 6.-7. The first chain elements and the current log-posterior at tau0.
  out.tau[0] = tu.tau0;
  double lp_current = s.lp(out.tau[0]);

  // R's generator state is loaded by the caller before the first iteration
  // and saved after the last.
  const double tau_shape = (static_cast<double>(d.ncoef) + h.nu) * 0.5;
  const double delta_shape = h.nu * 0.5 + h.a_delta;
  // A 64-bit counter, so that niter = INT_MAX ends; iter fits in an int.
  for (idx i = 0; i < tu.niter; ++i) {  // i: 0-based column
    // 1. Spline block at the tau of the previous draw.
    s.step(Block::spline, i, out.tau[i], &lp_current, out);
    // 2.-3. tau and delta; Q of the current theta is the cached one.
    const double tau_rate = ((h.nu + out.delta[i]) + s.Q()) * 0.5;
    out.tau[i + 1] = Rf_rgamma(tau_shape, 1.0 / tau_rate);
    const double delta_rate = (h.nu * out.tau[i + 1]) * 0.5 + h.b_delta;
    out.delta[i + 1] = Rf_rgamma(delta_shape, 1.0 / delta_rate);
    // 4. The current log-posterior at the new tau: only the penalty changes.
    const double tau = out.tau[i + 1];
    lp_current = s.lp(tau);
    // 5.-6. Long-term and short-term blocks.
    s.step(Block::longterm, i, tau, &lp_current, out);
    s.step(Block::shortterm, i, tau, &lp_current, out);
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
  using corvane::idx;
  const corvane::Data d = {*n,       *nbeta, *ngamma,   static_cast<idx>(*degree) + *nseg,
                           *ngrid,   time,   status,    X,
                           Z,        *xl,    *xr,       *nseg,
                           grid,     gridindex, *gridstep, *sd_reg,
                           K};
  const corvane::Hyper h = {*nu, *a_delta, *b_delta};
  const corvane::Tuning tu = {*niter, *nadapt, {*scale_theta, *scale_beta, *scale_gamma},
                              target, Sigma, theta0, beta0, gamma0, *tau0};
  const corvane::Chains out = {accept, theta_chain, beta_chain, gamma_chain, tau_chain,
                               delta_chain};
  delta_chain[0] = *delta0;
  if (*degree != 3) {
    tau_chain[0] = *tau0;
    corvane::fill_unsampled(d, *niter, out);
    return;
  }
  if (d.ncoef - 1 <= 0) {
    // The proposal covariance has no valid order: LAPACK rejects it through
    // the host's error handler, before any working state exists.
    double none = 0.0;
    corvane::cholesky(&none, static_cast<int>(d.ncoef - 1), Sigma);
    return;
  }
  // One bracket of R's generator state for the whole run, opened only when
  // something is drawn.  After a failed allocation nothing has been drawn
  // and the state is not saved back, as if it had never been loaded.
  const bool draws = *niter >= 1;
  if (draws) GetRNGstate();
  const bool ok = corvane::run(d, h, tu, out);
  if (!ok) corvane::scratch_failure("promtimerightcensoring_");
  if (draws) PutRNGstate();
}
