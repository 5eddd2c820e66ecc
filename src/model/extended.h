// extended.h -- the log-posterior of the extended cure model, built on the
// terms of the right-censored model (model/posterior.h) and their levels
// (model/levels.h).  The sampler runs on it through the Extended likelihood
// of model/likelihood.h.
//
// Population survival S*(t) exp(-lambda F(t)), population hazard
// h*(t) + lambda f(t) with a known background hazard h* (0 when not given).
// Every observation first enters the right-censored terms at its exit time
// (the right end of its interval): -lambda F(t) in L3 and, for an event
// without a background hazard, log(lambda) in L1 and log(f) in L2.  Three
// corrections are then summed into E, in this order of rows:
//
//   delayed entry at a:           + lambda F(a), F as in the right-censored
//                                 terms (event_cdf)
//   interval (L, R]:              log(expm1(lambda (F(R) - F(L)))), which
//                                 with the -lambda F(R) of L3 makes
//                                 log(exp(-lambda F(L)) - exp(-lambda F(R)));
//                                 F(R) - F(L) = S(L) - S(R) where
//                                 H(R) - H(L) >= 0.75, else S(R) expm1(H(R) -
//                                 H(L)), with the S(R) of the right-censored
//                                 terms, and
//                                 log(lambda (F(R) - F(L))) = x'beta +
//                                 log(F(R) - F(L))
//   event with background h* > 0: log(h* + lambda f(t)) (the event then does
//                                 not enter L1 and L2)
//
// and the value is prior + ((L2 + (L1 + (L3 + E))) - pen).  Without entry
// times, intervals and background rates no correction exists, E is never
// formed and the value is that of the right-censored model, operation for
// operation.  The background cumulative hazard does not depend on the
// parameters and is left out.
#ifndef CORVANE_MODEL_EXTENDED_H
#define CORVANE_MODEL_EXTENDED_H

#include "corvane_internal.h"
#include "model/levels.h"
#include "model/posterior.h"

namespace corvane {
namespace extended {

// The extension inputs, each nullptr when not given:
//   entryindex(n): grid position of the entry time, 0 for entry at the
//     origin (no correction);
//   leftindex(n): -1 for an observation that is not interval-censored,
//     0 for an interval whose left end has H(L) = 0, else the grid position
//     of the left end; the observation's gridindex is then its right end;
//   bhazard(n): background hazard at the exit time, used at the events.
struct ExtendedInputs {
  const int *entryindex = nullptr;
  const int *leftindex = nullptr;
  const double *bhazard = nullptr;
  // row weights of collapsed data, for the grouped engine only (count_cells
  // in model/levels.h); no extension input may be given with them
  const double *weights = nullptr;
  // case weights (n, non-negative and finite; CorvaneExt drops the rows of
  // weight 0 before the model is built): frequency weights, each
  // multiplying its row's log-likelihood terms -- the right-censored terms
  // of the row (CureModel::weight), its entry term, its interval term and
  // its background term -- on every engine.  nullptr: every row once,
  // through the unweighted operations.
  const double *case_weights = nullptr;
  // every observation its own level, the rows not hashed (the fast engine,
  // model/fastrows.h)
  bool own_rows = false;
};

// Data of one evaluation or one sampler run: the right-censored model of all
// observations at their exit times (background events counted as censored
// there) with its levels (model/levels.h), and the rows that carry a
// correction, each with the levels of its terms.
//
// Like the right-censored terms, each correction is formed once per distinct
// value of its inputs (a level) and summed over the rows in their order, so
// that its value does not depend on the grouping: F at entry once per
// (entry position, short-term level), as a pair of the right-censored terms
// (whose pass of L3 also forms the entry sum La, levels.h), and F(R) - F(L)
// once per (left position,
// right position, short-term level), and the interval term
// log(expm1(lambda (F(R) - F(L)))) once per (long-term level, interval
// level).  Rows are grouped only where that saves a fifth of the work.
struct CorrectionRows {
  idx count = 0;
  Scratch<idx> row;           // rows, increasing
  Scratch<level_t> z, p, x;   // short-term, (grid position, short-term) and long-term levels
  idx nlev = 0;               // levels of the correction's parts
  Scratch<level_t> lev;       // count: the level of each row
  Scratch<idx> first;         // nlev: the first row (position in `row`) of each level
  bool grouped_terms = false; // intervals: the terms by (long-term, interval level)
  idx nterm = 0;
  Scratch<level_t> term;      // count: the term level of each row
  Scratch<idx> term_first;    // nterm
  // intervals: those from H(L) = 0 and the others, each in increasing
  // position
  struct Group {
    idx count = 0;
    Scratch<idx> k;                   // position in `row`
    Scratch<level_t> left, right;     // 0-based grid positions of L and R
    Scratch<level_t> z_of, p_of;      // z[k] and p[k]
  };
  Group from0, inner;
};
struct ExtendedModel {
  CureModel m;                 // the right-censored terms
  Levels lv;                   // and their levels
  CureModel bgm;               // only its Btime_ev: Btime at background events
  Scratch<int> base_status;    // status with the background events set to 0
  CorrectionRows ent, itv, bg;
  Scratch<double> bg_status;   // status of the background events as reals
  const int *entryindex = nullptr, *leftindex = nullptr;
  const double *bhazard = nullptr;
  bool any() const { return ent.count + itv.count + bg.count > 0; }
};

// Sizes, validity, the right-censored frame and its levels, the correction
// rows and the bases from the cubic B-spline basis at time and grid.
// Returns false only when scratch memory runs out.
bool extended_model(idx n, const double *time, const int *status, idx ncoef, idx nseg, double xl,
               double xr, idx ngrid, const double *grid, double gridstep,
               const int *gridindex, const double *X, idx nbeta, const double *Z,
               idx ngamma, double sd_reg, const double *K, const ExtendedInputs &in,
               ExtendedModel &x);

// The parts of the corrections that depend on theta and gamma: by level,
// dF(itv.nlev) = F(R) - F(L) and logdF(itv.nlev) its logarithm; by row,
// fb(bg.count) = f at the background events, from eb(bg.count) = exp(eta)
// there.
struct ExtendedParts {
  double *eb, *dF, *logdF, *fb;
};
constexpr idx kExtendedPartsPerObservation = 4;

// Below this cumulative hazard exp(-H) is a normal number, exact to its
// last bit.
constexpr double kNormalSurvival = 700.0;

// eb = exp(Btime theta) at the background events.
void background_eta(const ExtendedModel &x, const double *theta, double *eb);
// dF, logdF and fb from the level terms of the state: the grid sums C,
// exp(w) by short-term level and the survival S = exp(-C exp(w)) at the exit
// times by (grid position, short-term) level, as the right-censored terms
// formed them.
void correction_parts(const ExtendedModel &x, const LevelTerms &t, ExtendedParts &p);
// E, the sum of the corrections, at long-term coefficients beta and their
// factors lambda (by long-term level), from the entry sum La of the
// right-censored terms at the same lambda; g(correction_scratch(x)) is
// scratch for the interval terms.
double correction_sum(const ExtendedModel &x, double La, const double *beta, const double *lambda,
                      const ExtendedParts &p, double *g);
idx correction_scratch(const ExtendedModel &x);

// correction_parts and then correction_sum, with the same values;
// order(3 itv.count) is scratch.
double correction_terms(const ExtendedModel &x, const LevelTerms &t, const double *beta,
                        const double *lambda, ExtendedParts &p, double *g, idx *order);

// The log-posterior of the parts of a state.
inline double extended_combine(const ExtendedModel &x, const Terms &t, double E, double tau) {
  if (!x.any()) return combine(t, tau);
  const double pen = (t.Q * tau) * 0.5;
  return t.prior + ((t.L2 + (t.L1 + (t.L3 + E))) - pen);
}

}  // namespace extended
}  // namespace corvane

#endif  // CORVANE_MODEL_EXTENDED_H
