// sampler.h -- the adaptive Metropolis-within-Gibbs sampler of the promotion
// time cure model, for any likelihood of model/likelihood.h, any block table
// of model/blocks.h and any prior policy of model/prior.h.  The sampler
// knows none of the blocks by name.
//
// Set-up: the Cholesky factor of each block's proposal covariance where the
// run gives one, the model, its levels and bases, the current state =
// starting values, tau_chain(1) = tau0, delta_chain(1) = delta0, current
// log-posterior at tau0.  Iteration i then runs the block rows in table
// order, each one Metropolis step:
//   eps ~ N(0, I) (nmove normals), the step d = (L eps) * s with a
//   covariance, else eps * s, the proposal current + d, the fixed
//   coefficients at their value; with a joint shift (Tuning::shift) the
//   target's first rows move by A d in the same step, its terms those of
//   both vectors' moves together, and the chain holds each vector as the
//   iteration leaves it (a target whose own block ran before is written
//   again; otherwise it reaches the chain in its own block).
// After the row that asks for them, the prior's conjugate steps (today tau
// ~ Gamma((ncoef + nu) / 2, ((nu + delta_i) + theta' K theta) / 2), then
// delta ~ Gamma(nu / 2 + a_delta, nu tau_{i+1} / 2 + b_delta)) and the
// current log-posterior again at the new tau; the rows after them run at
// the new tau.  Today's table: spline, conjugate steps, long-term,
// short-term.
// Normals and gamma deviates come from R's generator, which the caller loads
// before the run and saves after it; the Metropolis decision of each block
// is the hooks' (sampler/hooks.h), each drawing one uniform.
//
// Each log-posterior is the value a full evaluation gives for the same
// state, to the last bit, but only the terms a step changes are formed again
// (model/posterior.h, model/levels.h, BlockRow::changes): a spline proposal
// recomputes the spline terms, F, L2 and L3; the tau draw only the penalty;
// a beta proposal lambda, L1, L3 and the prior; a gamma proposal exp(w), F,
// L2, L3 and the prior (the prior whenever a move changes a vector it reads,
// Prior::kReads); the likelihood's own terms follow the level terms of each
// block.  All working memory is taken before the first iteration.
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
#include "model/blocks.h"
#include "model/levels.h"
#include "model/likelihood.h"
#include "model/posterior.h"
#include "model/prior.h"
#include "parallel/workers.h"

namespace corvane {

// Starting values, proposal set-up and adaptation.  Per block row
// (model/blocks.h): scale, target, Sigma and shift; per coefficient vector
// (theta, beta, gamma): start.
struct Tuning {
  idx niter;
  int nadapt;
  double scale[kNumBlocks];  // starting scales and gains
  const double *target;      // kNumBlocks target acceptance rates
  // The proposal covariance of each block (nmove x nmove), or null:
  // independent steps, eps * scale.  The spline block's is the run's
  // Sigma ((ncoef - 1) x (ncoef - 1)); the long-term and short-term
  // blocks' are optional (Sigma_beta, Sigma_gamma of CorvaneExt).
  const double *Sigma[kNumBlocks];
  const double *start[kCoefVectors];  // theta0, beta0, gamma0
  double tau0, delta0;
  // The shift of a joint move of each block (BlockRow::shift), or null: the
  // block moves its own vector alone.
  //  * short-term: A (nbeta x ngamma, column-major), beta moved by A d in
  //    the gamma step.  (A d, d) with d symmetric is a symmetric random
  //    walk in (beta, gamma), so the plain Metropolis ratio holds; A =
  //    Sigma_bg Sigma_gg^-1 of a joint covariance makes the two blocks
  //    independent under its Gaussian.
  //  * spline: a (ncoef - 1), the long-term intercept (beta's first
  //    coefficient) moved by a'd.  With a = -P_b,theta / P_bb from the
  //    curvature P in (theta, intercept), the direction in which the late
  //    spline coefficients and the intercept trade off (the hazard of the
  //    susceptibles against the cure fraction) is moved in one step; an
  //    engine that keeps the intercept out of its rows
  //    (level_intercept_moves) does so at the cost of a spline step alone.
  const double *shift[kNumBlocks];
};

// The caller's output arrays.
struct Chains {
  int *accept;                 // kNumBlocks x niter
  double *coef[kCoefVectors];  // theta, beta, gamma: size x niter each
  double *tau, *delta;         // niter + 1 each
};

enum class RunStatus { done, interrupted, no_memory };

// Threads join a run only when one of its term arrays has at least this many
// levels, and at least half as long as the sums over the data (the
// observations, or the cells of counted levels), which stay on one thread
// and would else dominate an iteration.
constexpr idx kMinShared = 16384;
constexpr idx kMinPerThread = 8192;

// One sampler run, or one evaluation of a state: the likelihood's model and
// levels, the coefficients and cached terms of the current state, a spare
// set of term arrays, and the blocks of model/blocks.h.
//
// The cached terms are views into the run's pool: the current state owns
// one set, and a proposal shares the current state's arrays except those it
// forms anew, which it writes into the spare set.  An accepted proposal
// becomes the current state and hands the arrays it replaced to the spare
// set.
template <class Likelihood, class Hooks, class Prior = CurePrior>
class Sampler {
 public:
  // `threads`: the thread count asked for; the run takes it only where its
  // loops are long enough to share (kMinShared).
  // `stated`: the stated prior that Prior's term reads (model/prior.h), or
  // null for a policy that reads none (CurePrior).
  Sampler(const ModelData &d, const Tuning &tu, Likelihood &lik, Hooks &hooks, int threads,
          const PriorSpec *stated = nullptr)
      : d_(d), tu_(tu), lik_(lik), hooks_(hooks), threads_(threads), stated_(stated) {}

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
  // A coefficient vector: the current state's values and a proposal.
  struct Coefs {
    idx size = 0;
    Scratch<double> current, proposal;
  };
  // A block's working state.
  struct Move {
    idx nmove = 0;       // coefficients drawn
    double scale = 0.0;  // running proposal scale
    Scratch<double> L;   // chol(Sigma) where the run gives Sigma
    const double *shift = nullptr;  // the joint move's shift, or null
    idx shift_rows = 0;  // coefficients of the target it moves
  };
  // Metropolis block k of iteration i at tau: proposal, log-posterior,
  // decision, chain column.
  void step(int k, idx i, double tau, double *lp_current, const Chains &out);
  // Forms the proposal's terms for block k into p (a copy of the current
  // state with the block's arrays redirected to the spare set) and returns
  // its log-posterior at tau; NaN for an invalid grid.  The proposal
  // coefficients of the vectors the block moves hold the proposed values.
  double propose_terms(int k, State &p, double tau);

  const ModelData &d_;
  const Tuning &tu_;
  Likelihood &lik_;
  Hooks &hooks_;
  const int threads_;
  const PriorSpec *stated_;
  typename Prior::Term prior_;
  std::unique_ptr<Workers> workers_;
  Coefs coef_[kCoefVectors];
  Move move_[kNumBlocks];
  Scratch<double> eps_, Leps_, pool_;
  State cur_{}, spare_{};
};

template <class Likelihood, class Hooks, class Prior>
bool Sampler<Likelihood, Hooks, Prior>::prepare(bool proposals) {
  const idx sizes[kCoefVectors] = {d_.ncoef, d_.nbeta, d_.ngamma};
  // 1. Working state, allocated once: the coefficients and deviates; the
  //    model's rows and levels, which read the data; both sets of term
  //    arrays.
  for (int v = 0; v < kCoefVectors; ++v) {
    Coefs &c = coef_[v];
    c.size = sizes[v];
    if (!c.current.allocate(c.size) || !c.proposal.allocate(c.size)) return false;
  }
  if (proposals) {
    // 2.-3. Cholesky factors, scales, shifts.
    idx neps = 0;
    for (int k = 0; k < kNumBlocks; ++k) {
      const BlockRow &r = kBlocks[k];
      Move &mv = move_[k];
      mv.nmove = coef_[static_cast<int>(r.coefs)].size - r.fixed;
      if (mv.nmove > neps) neps = mv.nmove;
      mv.scale = tu_.scale[k];
      if (tu_.Sigma[k] != nullptr && mv.nmove > 0) {
        if (!mv.L.allocate(mv.nmove * mv.nmove)) return false;
        cholesky(mv.L.get(), static_cast<int>(mv.nmove), tu_.Sigma[k]);
      }
      const idx tsize = coef_[static_cast<int>(r.shift.target)].size;
      if (r.shift.any && tu_.shift[k] != nullptr && tsize > 0 && mv.nmove > 0) {
        mv.shift = tu_.shift[k];
        mv.shift_rows = r.shift.first_only ? 1 : tsize;
      }
    }
    if (!eps_.allocate(neps) || !Leps_.allocate(neps)) return false;
  }
  if (!lik_.build(d_) || !prior_.build(d_, stated_)) return false;
  const CureModel &m = lik_.model();

  // 4. Term sizes.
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
  for (int v = 0; v < kCoefVectors; ++v)
    for (idx j = 0; j < sizes[v]; ++j) coef_[v].current[j] = tu_.start[v][j];
  const double *theta = coef_[0].current.get();
  const double *beta = coef_[1].current.get();
  const double *gamma = coef_[2].current.get();
  if (!m.valid) {
    cur_.lt.t.Q = penalty_quadratic(m, theta);
    return true;
  }
  level_all_terms(m, lik_.levels(), *workers_, theta, beta, gamma, cur_.lt);
  cur_.lt.t.prior = prior_.value(m, theta, beta, gamma);
  // the likelihood's own terms of a whole state are those of a theta change
  lik_.terms(Block::spline, theta, beta, cur_.lt, cur_.x);
  return true;
}

template <class Likelihood, class Hooks, class Prior>
double Sampler<Likelihood, Hooks, Prior>::propose_terms(int k, State &p, double tau) {
  const CureModel &m = lik_.model();
  if (!m.valid) return std::numeric_limits<double>::quiet_NaN();
  const BlockRow &r = kBlocks[k];
  // the arrays and parts of the block of vector v are formed anew into the
  // spare set
  auto redirect = [&](Block v) {
    const int j = owner_row(v);
    for (int a = 0; a < kTermArrays; ++a)
      if (kBlocks[j].changes & (1u << a)) p.lt.a[a] = spare_.lt.a[a];
    for (int q = 0; q < kParts; ++q)
      if (Likelihood::kPartChanges[static_cast<int>(v)] & (1u << q)) p.x.a[q] = spare_.x.a[q];
  };
  redirect(r.coefs);
  unsigned moved = vector_bit(r.coefs);
  if (move_[k].shift != nullptr) moved |= vector_bit(r.shift.target);
  // the state's vectors, the moved ones at their proposal
  const double *v[kCoefVectors];
  for (int j = 0; j < kCoefVectors; ++j)
    v[j] = (moved & (1u << j)) ? coef_[j].proposal.get() : coef_[j].current.get();
  move_terms(m, lik_.levels(), *workers_, moved, v[0], v[1], v[2], p.lt, redirect);
  if (moved & Prior::kReads) p.lt.t.prior = prior_.value(m, v[0], v[1], v[2]);
  lik_.terms(r.coefs, v[0], v[1], p.lt, p.x);
  return lik_.combine(p.lt.t, p.x, tau);
}

template <class Likelihood, class Hooks, class Prior>
void Sampler<Likelihood, Hooks, Prior>::step(int k, idx i, double tau, double *lp_current,
                                             const Chains &out) {
  const BlockRow &r = kBlocks[k];
  Move &mv = move_[k];
  Coefs &c = coef_[static_cast<int>(r.coefs)];
  // Proposal: current + step * scale, the product formed first; the step
  // is L eps for a block with a proposal covariance, else eps; the fixed
  // coefficients take their value.
  for (idx j = 0; j < mv.nmove; ++j) eps_[j] = norm_rand();
  const double *stepv = eps_.get();
  if (mv.L.get() != nullptr) {
    lower_times(mv.L.get(), mv.nmove, eps_.get(), Leps_.get());
    stepv = Leps_.get();
  }
  for (idx j = 0; j < mv.nmove; ++j) c.proposal[j] = stepv[j] * mv.scale + c.current[j];
  for (idx j = mv.nmove; j < c.size; ++j) c.proposal[j] = r.fixed_value;
  // A joint move, with the same d = stepv * scale: the first shift_rows
  // coefficients of the target t' = t + A d, the others as they are.
  const bool joint = mv.shift != nullptr;
  Coefs &cb = coef_[static_cast<int>(r.shift.target)];
  if (joint) {
    const double *A = mv.shift;
    const idx rows = mv.shift_rows;
    for (idx j = rows; j < cb.size; ++j) cb.proposal[j] = cb.current[j];
    for (idx j = 0; j < rows; ++j) {
      double shift = 0.0;
      for (idx q = 0; q < mv.nmove; ++q) shift = shift + A[j + q * rows] * (stepv[q] * mv.scale);
      cb.proposal[j] = shift + cb.current[j];
    }
  }

  // A block without coefficients proposes the current state itself.
  State p = cur_;
  double lp_prop = *lp_current;
  if (c.size > 0) lp_prop = propose_terms(k, p, tau);

  int *accepted = &out.accept[kNumBlocks * i + r.column];
  hooks_.decide(c.size, c.current.get(), lp_current, c.proposal.get(), lp_prop,
                static_cast<int>(i + 1), tu_.nadapt, tu_.scale[k], &mv.scale, tu_.target[k],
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
  // The chain holds each vector as the iteration leaves it: a shifted
  // vector whose own block ran before this one is written again; one whose
  // block is still to come reaches the chain there.
  double *chain = out.coef[static_cast<int>(r.coefs)];
  for (idx j = 0; j < c.size; ++j) chain[j + i * c.size] = c.current[j];
  if (joint && owner_row(r.shift.target) < k) {
    double *tchain = out.coef[static_cast<int>(r.shift.target)];
    for (idx j = 0; j < cb.size; ++j) tchain[j + i * cb.size] = cb.current[j];
  }
}

template <class Likelihood, class Hooks, class Prior>
RunStatus Sampler<Likelihood, Hooks, Prior>::run(const Hyper &h, const Chains &out,
                                                 idx *iterations) {
  *iterations = 0;
  if (!prepare(true)) return RunStatus::no_memory;
  // 6.-7. The first chain elements and the current log-posterior at tau0.
  out.tau[0] = tu_.tau0;
  out.delta[0] = tu_.delta0;
  double lp_current = lp(out.tau[0]);

  const Prior prior(h, d_.ncoef);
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
    // The blocks in table order, at the tau of the previous draw until the
    // conjugate steps, then at the new one.
    double tau = out.tau[i];
    for (int k = 0; k < kNumBlocks; ++k) {
      step(k, i, tau, &lp_current, out);
      if (!kBlocks[k].then_conjugate) continue;
      // Q of the current theta is the cached one; the current
      // log-posterior at the new tau: only the penalty changes.
      prior.conjugate(cur_.lt.t.Q, out.delta[i], &out.tau[i + 1], &out.delta[i + 1]);
      tau = out.tau[i + 1];
      lp_current = lp(tau);
    }
  }
  *iterations = tu_.niter > 0 ? tu_.niter : 0;
  return RunStatus::done;
}

}  // namespace corvane

#endif  // CORVANE_SAMPLER_SAMPLER_H
