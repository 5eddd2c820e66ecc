// sampler.h -- the adaptive Metropolis-within-Gibbs sampler of the promotion
// time cure model, for any likelihood of model/likelihood.h.
//
// Set-up: L = chol(Sigma), the model, its levels and bases, the current
// state = starting values, tau_chain(1) = tau0, delta_chain(1) = delta0,
// current log-posterior at tau0.  Iteration i then runs, in order:
//   1. theta block: eps ~ N(0, I) (ncoef - 1 normals), proposal
//      theta_j + (L eps)_j * s_theta, last coefficient 10.0, Metropolis step;
//   2. tau  ~ Gamma((ncoef + nu) / 2, ((nu + delta_i) + theta' K theta) / 2);
//   3. delta ~ Gamma(nu / 2 + a_delta, nu tau_{i+1} / 2 + b_delta);
//   4. the current log-posterior again, at the new tau;
//   5. beta block and 6. gamma block: random-walk proposals beta_j + eps_j *
//      s_beta, or with a proposal covariance for the block (Tuning::Sigma_beta,
//      Sigma_gamma) beta_j + (L_beta eps)_j * s_beta, L_beta = chol(Sigma_beta),
//      the same nbeta normals either way.  With a shift (Tuning::shift_beta,
//      A) the gamma step moves beta too: d = (L_gamma eps) * s_gamma,
//      gamma' = gamma + d, beta' = beta + A d, one Metropolis step for
//      both, its terms those of a beta and a gamma proposal together; the
//      beta column of the chain is then the state after the gamma step.
//      With a shift of the intercept (Tuning::shift_intercept, a) the
//      spline step moves beta's first coefficient too: d = (L eps) *
//      s_theta, theta' = theta + d, beta_1' = beta_1 + a'd, one Metropolis
//      step for both; that beta reaches the chain in the beta step.
// Normals and gamma deviates come from R's generator, which the caller loads
// before the run and saves after it; the three Metropolis decisions of an
// iteration are the hooks' (below), each drawing one uniform.
//
// Each log-posterior is the value a full evaluation gives for the same
// state, to the last bit, but only the terms a step changes are formed again
// (model/posterior.h, model/levels.h): a spline proposal recomputes the
// spline terms, F, L2 and L3; the tau draw only the penalty; a beta proposal
// lambda, L1, L3 and the prior; a gamma proposal exp(w), F, L2, L3 and the
// prior; the likelihood's own terms follow the level terms of each block.
// All working memory is taken before the first iteration.
//
// The hooks of a run:
//   decide(nblock, current, lp_current, proposal, lp_proposal, iter, nadapt,
//          gain, propscale, target_rate, accepted)
//                      the Metropolis decision with adaptation (mhstep_'s
//                      contract), one uniform per call;
//   kPauses            whether the run stops between iterations, every few
//                      milliseconds of work, to call
//   resume()           false ends the run there, as interrupted.
#ifndef CORVANE_SAMPLER_SAMPLER_H
#define CORVANE_SAMPLER_SAMPLER_H

#include <R_ext/Random.h>
#include <Rmath.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "corvane_internal.h"
#include "model/levels.h"
#include "model/likelihood.h"
#include "model/posterior.h"
#include "sampler/workers.h"

namespace corvane {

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
  double tau0, delta0;
  // Proposal covariances of the long-term (nbeta x nbeta) and short-term
  // (ngamma x ngamma) blocks; null: independent steps, eps * scale.
  const double *Sigma_beta = nullptr, *Sigma_gamma = nullptr;
  // The shift A (nbeta x ngamma, column-major) of beta in the gamma step,
  // or null: the gamma step leaves beta alone.  (A d, d) with d symmetric
  // is a symmetric random walk in (beta, gamma), so the plain Metropolis
  // ratio holds; A = Sigma_bg Sigma_gg^-1 of a joint covariance makes the
  // two blocks independent under its Gaussian.
  const double *shift_beta = nullptr;
  // The shift a (ncoef - 1) of the long-term intercept (beta's first
  // coefficient) in the spline step, or null.  With a = -P_b,theta / P_bb
  // from the curvature P in (theta, intercept), the direction in which the
  // late spline coefficients and the intercept trade off (the hazard of
  // the susceptibles against the cure fraction) is moved in one step; an
  // engine that keeps the intercept out of its rows (level_intercept_moves)
  // does so at the cost of a spline step alone.
  const double *shift_intercept = nullptr;
};

// The caller's output arrays.
struct Chains {
  int *accept;  // 3 x niter
  double *theta, *beta, *gamma;
  double *tau, *delta;  // niter + 1 each
};

enum class RunStatus { done, interrupted, no_memory };

// Threads join a run only when one of its term arrays has at least this many
// levels, and at least half as long as the sums over the data (the
// observations, or the cells of counted levels), which stay on one thread
// and would else dominate an iteration.
constexpr idx kMinShared = 16384;
constexpr idx kMinPerThread = 8192;

// The term arrays each block forms anew.
constexpr unsigned term_bit(TermArray a) { return 1u << a; }
constexpr unsigned kChanges[3] = {
    term_bit(kEe) | term_bit(kC) | term_bit(kS) | term_bit(kF) | term_bit(kLogF),  // theta
    term_bit(kLambda) | term_bit(kLogLambda),                                      // beta
    term_bit(kEw) | term_bit(kS) | term_bit(kF) | term_bit(kLogF)};                // gamma

// One sampler run, or one evaluation of a state: the likelihood's model and
// levels, the coefficients and cached terms of the current state, a spare
// set of term arrays, and the three blocks.
//
// The cached terms are views into the run's pool: the current state owns
// one set, and a proposal shares the current state's arrays except those it
// forms anew, which it writes into the spare set.  An accepted proposal
// becomes the current state and hands the arrays it replaced to the spare
// set.
template <class Likelihood, class Hooks>
class Sampler {
 public:
  // `threads`: the thread count asked for; the run takes it only where its
  // loops are long enough to share (kMinShared).
  Sampler(const ModelData &d, const Tuning &tu, Likelihood &lik, Hooks &hooks, int threads)
      : d_(d), tu_(tu), lik_(lik), hooks_(hooks), threads_(threads) {}

  // Working state, set-up and the starting state's terms (no random
  // numbers); with `proposals` false only what an evaluation of the
  // starting state needs (Sigma and the scales are not read).  False when
  // scratch memory runs out.
  bool prepare(bool proposals);
  // The current log-posterior at tau.  An invalid grid (ngrid < 1 or a grid
  // position outside 1..ngrid) makes every log-posterior NaN: then every
  // proposal is rejected and no term beyond the penalty is ever formed.
  double lp(double tau) const {
    return lik_.model().valid ? lik_.combine(cur_.lt.t, cur_.x, tau)
                              : std::numeric_limits<double>::quiet_NaN();
  }
  // prepare(true) and the iterations; *iterations receives the number of
  // iterations whose draws are in the chains (niter unless interrupted).
  RunStatus run(const Hyper &h, const Chains &out, idx *iterations);

 private:
  using Parts = typename Likelihood::Parts;
  static constexpr int kParts = Likelihood::kParts;
  struct State {
    LevelTerms lt{};
    Parts x{};
  };
  struct Coefs {
    idx size = 0;       // coefficients of the block
    idx nmove = 0;      // of them drawn (the spline block fixes its last one)
    Scratch<double> current, proposal;
    double scale = 0.0; // running proposal scale
  };
  // Metropolis block k of iteration i at tau: proposal, log-posterior,
  // decision, chain column.
  void step(Block k, idx i, double tau, double *lp_current, const Chains &out);
  // Forms the proposal's terms for block k into p (a copy of the current
  // state with the block's arrays redirected to the spare set) and returns
  // its log-posterior at tau; NaN for an invalid grid.
  // `joint`: the short-term block's proposal moves beta as well, or the
  // spline block's the intercept (the long-term block's proposal
  // coefficients hold the proposed beta).
  double propose_terms(Block k, State &p, double tau, bool joint = false);

  const ModelData &d_;
  const Tuning &tu_;
  Likelihood &lik_;
  Hooks &hooks_;
  const int threads_;
  std::unique_ptr<Workers> workers_;
  Coefs coef_[3];
  Scratch<double> eps_, Leps_, L_, pool_;
  Scratch<double> Lblock_[2];  // chol(Sigma_beta), chol(Sigma_gamma) when given
  State cur_{}, spare_{};
  bool joint_ = false;  // the gamma step shifts beta (Tuning::shift_beta)
  bool joint_theta_ = false;  // the spline step shifts the intercept
};

template <class Likelihood, class Hooks>
bool Sampler<Likelihood, Hooks>::prepare(bool proposals) {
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
  if (proposals) {
    idx neps = nmove;
    if (d_.nbeta > neps) neps = d_.nbeta;
    if (d_.ngamma > neps) neps = d_.ngamma;
    if (!eps_.allocate(neps) || !Leps_.allocate(neps) || !L_.allocate(nmove * nmove))
      return false;
    joint_ = tu_.shift_beta != nullptr && d_.nbeta > 0 && d_.ngamma > 0;
    joint_theta_ = tu_.shift_intercept != nullptr && d_.nbeta > 0 && nmove > 0;
    const double *Sb[2] = {tu_.Sigma_beta, tu_.Sigma_gamma};
    for (int k = 0; k < 2; ++k)
      if (Sb[k] != nullptr && sizes[k + 1] > 0) {
        const idx m = sizes[k + 1];
        if (!Lblock_[k].allocate(m * m)) return false;
        cholesky(Lblock_[k].get(), static_cast<int>(m), Sb[k]);
      }
  }
  if (!lik_.build(d_)) return false;
  const CureModel &m = lik_.model();

  // 2.-4. Cholesky factor, scales, term sizes.
  if (proposals) {
    cholesky(L_.get(), static_cast<int>(nmove), tu_.Sigma);
    for (int k = 0; k < 3; ++k) coef_[k].scale = tu_.scale[k];
  }
  idx tsize[kTermArrays] = {0};
  if (m.valid) term_sizes(lik_.levels(), m, tsize);
  std::array<idx, kParts> psize{};
  lik_.part_sizes(psize.data());
  idx total = 0;
  for (int a = 0; a < kTermArrays; ++a) total += tsize[a];
  for (int q = 0; q < kParts; ++q) total += psize[q];
  if (!pool_.allocate(2 * total)) return false;
  double *next = pool_.get();
  for (State *s : {&cur_, &spare_}) {
    for (int a = 0; a < kTermArrays; ++a) {
      s->lt.a[a] = next;
      next += tsize[a];
    }
    for (int q = 0; q < kParts; ++q) {
      s->x.a[q] = next;
      next += psize[q];
    }
  }
  // Threads only where a loop is long enough to share, and long against
  // the sums over the observations, which stay on this thread unless the
  // levels' engine splits them too (sums_shared, levels.h).
  idx longest = 0;
  for (int a = 0; a < kTermArrays; ++a)
    if (tsize[a] > longest) longest = tsize[a];
  // Each thread then gets at least kMinPerThread terms of the longest
  // array: with less, the hand-over between the loops of an iteration
  // costs more than the share of work a further thread takes over.
  const bool shared =
      longest >= kMinShared &&
      (sums_shared(lik_.levels()) || 2 * longest >= sum_length(lik_.levels(), m.n));
  idx nthreads = 1;
  if (shared) {
    nthreads = longest / kMinPerThread;
    if (nthreads > threads_) nthreads = threads_;
  }
  workers_.reset(new (std::nothrow) Workers(static_cast<int>(nthreads)));
  if (!workers_) return false;

  // 5. Starting state and its terms.
  for (int k = 0; k < 3; ++k)
    for (idx j = 0; j < sizes[k]; ++j) coef_[k].current[j] = start[k][j];
  const double *theta = coef_[0].current.get();
  const double *beta = coef_[1].current.get();
  const double *gamma = coef_[2].current.get();
  if (!m.valid) {
    cur_.lt.t.Q = penalty_quadratic(m, theta);
    return true;
  }
  level_all_terms(m, lik_.levels(), *workers_, theta, beta, gamma, cur_.lt);
  cur_.lt.t.prior = prior_term(beta, m.nbeta, gamma, m.ngamma, m.sd_reg);
  // the likelihood's own terms of a whole state are those of a theta change
  lik_.terms(Block::spline, theta, beta, cur_.lt, cur_.x);
  return true;
}

template <class Likelihood, class Hooks>
double Sampler<Likelihood, Hooks>::propose_terms(Block k, State &p, double tau, bool joint) {
  const CureModel &m = lik_.model();
  if (!m.valid) return std::numeric_limits<double>::quiet_NaN();
  const int b = static_cast<int>(k);
  // the arrays and parts of block j are formed anew into the spare set
  auto redirect = [&](int j) {
    for (int a = 0; a < kTermArrays; ++a)
      if (kChanges[j] & (1u << a)) p.lt.a[a] = spare_.lt.a[a];
    for (int q = 0; q < kParts; ++q)
      if (Likelihood::kPartChanges[j] & (1u << q)) p.x.a[q] = spare_.x.a[q];
  };
  redirect(b);
  // a joint short-term proposal forms the arrays of both blocks anew
  if (joint && k == Block::shortterm) redirect(1);
  const double *theta = coef_[0].current.get();
  const double *beta = coef_[1].current.get();
  const double *gamma = coef_[2].current.get();
  const double *prop = coef_[b].proposal.get();
  const Levels &lv = lik_.levels();
  Workers &w = *workers_;
  switch (k) {
    case Block::spline: {
      // a joint spline proposal moves the intercept: by its scalar parts
      // where the engine keeps it out of the rows, else with lambda formed
      // again (before the spline terms, which read it)
      bool moved = false;
      if (joint) {
        beta = coef_[1].proposal.get();
        moved = level_intercept_moves(lv, p.lt.t, beta[0]);
        if (!moved) {
          redirect(1);
          level_longterm_terms(m, lv, w, beta, p.lt);
        }
        p.lt.t.prior = prior_term(beta, m.nbeta, gamma, m.ngamma, m.sd_reg);
      }
      level_spline_terms(m, lv, w, prop, p.lt);
      if (moved) level_move_intercept(lv, beta[0], p.lt);
      theta = prop;
      break;
    }
    case Block::longterm:
      level_longterm_terms(m, lv, w, prop, p.lt);
      p.lt.t.prior = prior_term(prop, m.nbeta, gamma, m.ngamma, m.sd_reg);
      beta = prop;
      break;
    case Block::shortterm:
      if (joint) {
        // lambda (and the long-term sums) at the proposed beta, then the
        // short-term terms, which read the proposal's lambda
        beta = coef_[1].proposal.get();
        level_regression_terms(m, lv, w, beta, prop, p.lt);
      } else {
        level_shortterm_terms(m, lv, w, prop, p.lt);
      }
      p.lt.t.prior = prior_term(beta, m.nbeta, prop, m.ngamma, m.sd_reg);
      break;
  }
  lik_.terms(k, theta, beta, p.lt, p.x);
  return lik_.combine(p.lt.t, p.x, tau);
}

template <class Likelihood, class Hooks>
void Sampler<Likelihood, Hooks>::step(Block k, idx i, double tau, double *lp_current,
                                      const Chains &out) {
  const int b = static_cast<int>(k);
  Coefs &c = coef_[b];
  // Proposal: current + step * scale, the product formed first; the step
  // is L eps for the spline block and for a block with a proposal
  // covariance, else eps; the spline block's last coefficient is 10.0.
  for (idx j = 0; j < c.nmove; ++j) eps_[j] = norm_rand();
  const double *stepv = eps_.get();
  const double *L = k == Block::spline ? L_.get() : Lblock_[b - 1].get();
  if (L != nullptr) {
    lower_times(L, c.nmove, eps_.get(), Leps_.get());
    stepv = Leps_.get();
  }
  for (idx j = 0; j < c.nmove; ++j) c.proposal[j] = stepv[j] * c.scale + c.current[j];
  if (k == Block::spline) c.proposal[c.size - 1] = 10.0;
  // The joint steps, with the same d = stepv * scale: beta' = beta + A d
  // (short-term), beta_1' = beta_1 + a'd and the rest of beta as it is
  // (spline).
  const bool joint = (joint_ && k == Block::shortterm) || (joint_theta_ && k == Block::spline);
  Coefs &cb = coef_[1];
  if (joint && k == Block::shortterm) {
    const double *A = tu_.shift_beta;
    for (idx j = 0; j < cb.size; ++j) {
      double shift = 0.0;
      for (idx q = 0; q < c.nmove; ++q) shift = shift + A[j + q * cb.size] * (stepv[q] * c.scale);
      cb.proposal[j] = shift + cb.current[j];
    }
  } else if (joint) {
    const double *a = tu_.shift_intercept;
    for (idx j = 1; j < cb.size; ++j) cb.proposal[j] = cb.current[j];
    double shift = 0.0;
    for (idx q = 0; q < c.nmove; ++q) shift = shift + a[q] * (stepv[q] * c.scale);
    cb.proposal[0] = shift + cb.current[0];
  }

  // A block without coefficients proposes the current state itself.
  State p = cur_;
  double lp_prop = *lp_current;
  if (c.size > 0) lp_prop = propose_terms(k, p, tau, joint);

  int *accepted = &out.accept[3 * i + b];
  hooks_.decide(c.size, c.current.get(), lp_current, c.proposal.get(), lp_prop,
                static_cast<int>(i + 1), tu_.nadapt, tu_.scale[b], &c.scale, tu_.target[b],
                accepted);
  if (*accepted == 1) {
    // The arrays the proposal replaced become the spare ones.
    for (int a = 0; a < kTermArrays; ++a)
      if (p.lt.a[a] != cur_.lt.a[a]) spare_.lt.a[a] = cur_.lt.a[a];
    for (int q = 0; q < kParts; ++q)
      if (p.x.a[q] != cur_.x.a[q]) spare_.x.a[q] = cur_.x.a[q];
    cur_ = p;
    if (joint)
      for (idx j = 0; j < cb.size; ++j) cb.current[j] = cb.proposal[j];
  }
  double *chain = b == 0 ? out.theta : b == 1 ? out.beta : out.gamma;
  for (idx j = 0; j < c.size; ++j) chain[j + i * c.size] = c.current[j];
  // (the spline step's beta reaches the chain in the long-term step)
  if (joint && k == Block::shortterm)
    for (idx j = 0; j < cb.size; ++j) out.beta[j + i * cb.size] = cb.current[j];
}

template <class Likelihood, class Hooks>
RunStatus Sampler<Likelihood, Hooks>::run(const Hyper &h, const Chains &out,
                                          idx *iterations) {
  *iterations = 0;
  if (!prepare(true)) return RunStatus::no_memory;
  // 6.-7. The first chain elements and the current log-posterior at tau0.
  out.tau[0] = tu_.tau0;
  out.delta[0] = tu_.delta0;
  double lp_current = lp(out.tau[0]);

  const double tau_shape = (static_cast<double>(d_.ncoef) + h.nu) * 0.5;
  const double delta_shape = h.nu * 0.5 + h.a_delta;
  // Iterations between two pauses: a few milliseconds of work.
  const idx nobs = d_.n > 0 ? sum_length(lik_.levels(), d_.n) : 0;
  const idx ngrid = d_.ngrid > 0 ? d_.ngrid : 0;
  const idx every = 50000 / (nobs + ngrid + 16) + 1;
  // A 64-bit counter, so that niter = INT_MAX ends; iter fits in an int.
  for (idx i = 0; i < tu_.niter; ++i) {  // i: 0-based column
    if (Hooks::kPauses && i > 0 && i % every == 0 && !hooks_.resume()) {
      *iterations = i;
      return RunStatus::interrupted;
    }
    // 1. Spline block at the tau of the previous draw.
    step(Block::spline, i, out.tau[i], &lp_current, out);
    // 2.-3. tau and delta; Q of the current theta is the cached one.
    const double tau_rate = ((h.nu + out.delta[i]) + cur_.lt.t.Q) * 0.5;
    out.tau[i + 1] = Rf_rgamma(tau_shape, 1.0 / tau_rate);
    const double delta_rate = (h.nu * out.tau[i + 1]) * 0.5 + h.b_delta;
    out.delta[i + 1] = Rf_rgamma(delta_shape, 1.0 / delta_rate);
    // 4. The current log-posterior at the new tau: only the penalty changes.
    const double tau = out.tau[i + 1];
    lp_current = lp(tau);
    // 5.-6. Long-term and short-term blocks.
    step(Block::longterm, i, tau, &lp_current, out);
    step(Block::shortterm, i, tau, &lp_current, out);
  }
  *iterations = tu_.niter > 0 ? tu_.niter : 0;
  return RunStatus::done;
}

}  // namespace corvane

#endif  // CORVANE_SAMPLER_SAMPLER_H
