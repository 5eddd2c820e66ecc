// likelihood.h -- the likelihoods the sampler (sampler/sampler.h) runs on,
// as static policies: the right-censored model (Corvane's driver) and the
// extended model with delayed entry, interval censoring and a background
// hazard (CorvaneExt).
//
// Both keep the right-censored terms by level (levels.h) in the sampler's
// LevelTerms.  A likelihood adds what its model needs on top of them:
//
//   kParts, Parts          per-state arrays (Parts::a) and sums of its own,
//                          kept for the current state like the level terms;
//   kPartChanges[vector]   the arrays of Parts::a a move of each
//                          coefficient vector (Block) forms anew;
//   build(d)               the model and its levels (false: out of memory);
//   model(), levels()      the right-censored frame and its levels;
//   part_sizes(sizes)      the lengths of the arrays of Parts::a;
//   terms(k, theta, beta, lt, x)
//                          its own terms of a state after block k formed
//                          the level terms lt (theta and beta are the
//                          state's coefficients; the spline case also
//                          serves the starting state);
//   combine(t, x, tau)     the log-posterior of a state.
//
// The right-censored likelihood adds nothing, so its sampler is the
// right-censored algorithm with no extra work and no extra branch.
#ifndef CORVANE_MODEL_LIKELIHOOD_H
#define CORVANE_MODEL_LIKELIHOOD_H

#include <array>
#include <memory>
#include <new>

#include "corvane_internal.h"
#include "model/blocks.h"
#include "model/extended.h"
#include "model/fastrows.h"
#include "model/levels.h"
#include "model/posterior.h"

namespace corvane {

// The data and the model set-up of one sampler run or one evaluation.
struct ModelData {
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

// The promotion time cure model for right-censored data.
class RightCensored {
 public:
  static constexpr int kParts = 0;
  struct Parts {
    std::array<double *, kParts> a{};
  };
  static constexpr unsigned kPartChanges[kCoefVectors] = {0u, 0u, 0u};

  bool build(const ModelData &d) {
    if (!model_frame(d.n, d.status, d.ncoef, d.ngrid, d.gridstep, d.gridindex, d.X, d.nbeta,
                     d.Z, d.ngamma, d.sd_reg, m_) ||
        !model_penalty(d.K, m_))
      return false;
    // Grid basis and levels only for a valid grid, and only the rows the
    // model reads.
    if (!m_.valid) return true;
    return spline_rows(d.grid, nullptr, m_.ngrid_used, d.xl, d.xr, d.nseg, d.ncoef,
                       m_.Bgrid) &&
           build_levels(m_, d.time, d.xl, d.xr, d.nseg, lv_) && choose_engine(m_, lv_);
  }
  const CureModel &model() const { return m_; }
  const Levels &levels() const { return lv_; }
  void part_sizes(idx *) const {}
  void terms(Block, const double *, const double *, const LevelTerms &, Parts &) {}
  double combine(const Terms &t, const Parts &, double tau) const {
    return corvane::combine(t, tau);
  }

 private:
  CureModel m_;
  Levels lv_;
};

// The extended model (extended.h): the right-censored terms at the exit
// times and the corrections, whose sum E enters the log-posterior.  With no
// entry times, intervals or background rates no correction exists, E is
// never formed and every value is the right-censored one, operation for
// operation.
class Extended {
 public:
  // eb = exp(eta) at the background events, dF = F(R) - F(L) and its log
  // by interval level, fb = f at the background events.
  enum { kEb, kDF, kLogDF, kFb };
  static constexpr int kParts = 4;
  struct Parts {
    std::array<double *, kParts> a{};
    double E = 0.0;
  };
  // theta changes all four, beta none (only the sum E), gamma all but eb
  // (eta does not depend on gamma).
  static constexpr unsigned kPartChanges[kCoefVectors] = {
      (1u << kEb) | (1u << kDF) | (1u << kLogDF) | (1u << kFb), 0u,
      (1u << kDF) | (1u << kLogDF) | (1u << kFb)};

  // `counted`: the grouped engine (count_cells, levels.h) where it applies:
  // right-censored data whose rows form levels.  `fast`: the fast engine
  // (fastrows.h) where it applies: right-censored data with at least one
  // observation and a valid grid, every row its own level.  Elsewhere the
  // sums keep the order of the observations.
  explicit Extended(const extended::ExtendedInputs &in, bool counted = false, bool fast = false)
      : in_(in), counted_(counted), fast_(fast && !counted) {}

  bool build(const ModelData &d) {
    // (case weights, unlike the counts of collapsed rows, leave the rows
    // their own: the fast engine takes them row by row)
    const bool plain = in_.entryindex == nullptr && in_.leftindex == nullptr &&
                       in_.bhazard == nullptr && in_.weights == nullptr;
    in_.own_rows = fast_ && plain;
    if (!extended::extended_model(d.n, d.time, d.status, d.ncoef, d.nseg, d.xl, d.xr, d.ngrid,
                                  d.grid, d.gridstep, d.gridindex, d.X, d.nbeta, d.Z, d.ngamma,
                                  d.sd_reg, d.K, in_, x_) ||
        !g_.allocate(extended::correction_scratch(x_)) || !order_.allocate(3 * x_.itv.count))
      return false;
    if (in_.own_rows && !x_.any() && x_.m.valid && x_.m.n > 0) {
      rows_.reset(new (std::nothrow) FastRows(x_.m, x_.lv));
      if (!rows_ || !rows_->build()) return false;
      x_.lv.engine = rows_.get();
    }
    if (counted_ && !x_.any() && x_.m.valid && !count_cells(x_.m, x_.lv, in_.weights))
      return false;
    // the engine, once the levels are final
    return !x_.m.valid || choose_engine(x_.m, x_.lv);
  }
  // Whether the sums are counted ones, or the fast engine's (after build).
  bool counted() const { return x_.lv.counted; }
  bool fast() const { return rows_ != nullptr; }
  const CureModel &model() const { return x_.m; }
  const Levels &levels() const { return x_.lv; }
  void part_sizes(idx *sizes) const {
    sizes[kEb] = x_.bg.count;
    sizes[kDF] = x_.itv.nlev;
    sizes[kLogDF] = x_.itv.nlev;
    sizes[kFb] = x_.bg.count;
  }
  void terms(Block k, const double *theta, const double *beta, const LevelTerms &lt,
             Parts &x) {
    if (!x_.any()) return;
    extended::ExtendedParts p = {x.a[kEb], x.a[kDF], x.a[kLogDF], x.a[kFb]};
    switch (k) {
      case Block::spline:
        extended::background_eta(x_, theta, p.eb);
        x.E = extended::correction_terms(x_, lt, beta, lt.a[kLambda], p, g_.get(), order_.get());
        break;
      case Block::longterm:
        // only lambda changes: the parts of theta and gamma stay
        x.E = extended::correction_sum(x_, lt.t.La, beta, lt.a[kLambda], p, g_.get());
        break;
      case Block::shortterm:
        x.E = extended::correction_terms(x_, lt, beta, lt.a[kLambda], p, g_.get(), order_.get());
        break;
    }
  }
  double combine(const Terms &t, const Parts &x, double tau) const {
    return extended::extended_combine(x_, t, x.E, tau);
  }

 private:
  extended::ExtendedInputs in_;
  const bool counted_, fast_;
  extended::ExtendedModel x_;
  std::unique_ptr<FastRows> rows_;  // the fast engine, over x_
  Scratch<double> g_;   // the interval terms' scratch
  Scratch<idx> order_;
};

}  // namespace corvane

#endif  // CORVANE_MODEL_LIKELIHOOD_H
