// terms.h -- the log-posterior of the extended cure model, built on the terms
// of the right-censored model (sampler/posterior.h), which are compiled into
// both libraries from the same source.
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
//                                 F(R) - F(L) = S(L) (1 - exp(-(H(R) - H(L))))
//   event with background h* > 0: log(h* + lambda f(t)) (the event then does
//                                 not enter L1 and L2)
//
// and the value is prior + ((L2 + (L1 + (L3 + E))) - pen).  Without entry
// times, intervals and background rates no correction exists, E is never
// formed and the value is that of the right-censored model, operation for
// operation.  The background cumulative hazard does not depend on the
// parameters and is left out.
#ifndef CORVANE_EXT_TERMS_H
#define CORVANE_EXT_TERMS_H

#include "corvane_internal.h"
#include "sampler/posterior.h"

namespace corvane {
namespace ext {

// The extension inputs, each nullptr when not given:
//   entryindex(n): grid position of the entry time, 0 for entry at the
//     origin (no correction);
//   leftindex(n): -1 for an observation that is not interval-censored,
//     0 for an interval whose left end has H(L) = 0, else the grid position
//     of the left end; the observation's gridindex is then its right end;
//   bhazard(n): background hazard at the exit time, used at the events.
struct ExtInputs {
  const int *entryindex = nullptr;
  const int *leftindex = nullptr;
  const double *bhazard = nullptr;
};

// Data of one evaluation or one sampler run: the right-censored model of all
// observations at their exit times (background events counted as censored
// there), and the rows that carry a correction.
struct ExtModel {
  CureModel m;                 // the right-censored terms
  CureModel bgm;               // only its Btime_ev: Btime at background events
  Scratch<int> base_status;    // status with the background events set to 0
  idx nent = 0, nitv = 0, nbg = 0;
  Scratch<idx> ent, itv, bg;   // rows, increasing
  Scratch<double> bg_status;   // status of the background events as reals
  const int *entryindex = nullptr, *leftindex = nullptr;
  const double *bhazard = nullptr;
  bool any() const { return nent + nitv + nbg > 0; }
};

// Sizes, validity, the right-censored frame, the correction rows and the
// bases from the cubic B-spline basis at time and grid.  Returns false only
// when scratch memory runs out.
bool ext_model(idx n, const double *time, const int *status, idx ncoef, idx nseg, double xl,
               double xr, idx ngrid, const double *grid, double gridstep,
               const int *gridindex, const double *X, idx nbeta, const double *Z,
               idx ngamma, double sd_reg, const double *K, const ExtInputs &in,
               ExtModel &x);

// The per-row parts of the corrections that depend on theta and gamma:
// Fa(nent) = F at entry, dF(nitv) = F(R) - F(L), fb(nbg) = f at the
// background events, from eb(nbg) = exp(eta) there.
struct ExtParts {
  double *eb, *Fa, *dF, *fb;
};
constexpr idx kExtPartsPerObservation = 4;

// eb = exp(Btime theta) at the background events.
void background_eta(const ExtModel &x, const double *theta, double *eb);
// Fa, dF and fb from the grid sums C and exp(w) of the state.
void correction_parts(const ExtModel &x, const double *C, const double *ew, ExtParts &p);
// E, the sum of the corrections, at long-term factors lambda.
double correction_sum(const ExtModel &x, const double *lambda, const ExtParts &p);

// The log-posterior of the parts of a state.
inline double ext_combine(const ExtModel &x, const Terms &t, double E, double tau) {
  if (!x.any()) return combine(t, tau);
  const double pen = (t.Q * tau) * 0.5;
  return t.prior + ((t.L2 + (t.L1 + (t.L3 + E))) - pen);
}

// log(expm1(v)) for v >= 0, without overflow for large v.
double log_expm1(double v);

}  // namespace ext
}  // namespace corvane

#endif  // CORVANE_EXT_TERMS_H
