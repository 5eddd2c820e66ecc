// promtimerightcensoring_: the adaptive Metropolis-within-Gibbs sampler of
// the promotion time cure model for right-censored data (sampler.h on the
// RightCensored likelihood).  The Metropolis decisions are the library's own
// mhstep, whose uniforms come from the library's generator; a run never
// polls for an interrupt.  R's generator state is loaded once before the
// first iteration and saved once after the last: nothing else draws from it
// in between, so the deviates are those of the one bracket per batch of
// draws.
#include <R_ext/Random.h>

#include <limits>

#include "corvane_internal.h"
#include "model/likelihood.h"
#include "parallel/workers.h"
#include "sampler/hooks.h"
#include "sampler/sampler.h"

namespace corvane {

namespace {

// degree other than 3: the basis has nseg + 3 columns whatever the degree, so
// no model can be evaluated.  The first chain elements hold the starting
// values, every other Real element of the chains NaN, accept 0; nothing is
// drawn.
void fill_unsampled(const ModelData &d, idx niter, const Chains &out) {
  if (niter <= 0) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (idx i = 1; i <= niter; ++i) out.tau[i] = out.delta[i] = nan;
  for (idx e = 0; e < kNumBlocks * niter; ++e) out.accept[e] = 0;
  const idx sizes[kCoefVectors] = {d.ncoef, d.nbeta, d.ngamma};
  for (int v = 0; v < kCoefVectors; ++v)
    if (sizes[v] > 0)
      for (idx e = 0; e < sizes[v] * niter; ++e) out.coef[v][e] = nan;
}

// The hooks of this library's runs: its own Metropolis step, and no pause.
using LibraryHooks = MetropolisHooks<NoPause>;

// One run; false when scratch memory runs out.  Every scratch block of the
// run is gone when it returns.
bool run(const ModelData &d, const Hyper &h, const Tuning &tu, const Chains &out) {
  RightCensored lik;
  LibraryHooks hooks = {&mhstep_};
  Sampler<RightCensored, LibraryHooks> s(d, tu, lik, hooks, configured_threads());
  idx done = 0;
  return s.run(h, out, &done) != RunStatus::no_memory;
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
  const corvane::ModelData d = {*n,     *nbeta, *ngamma, static_cast<idx>(*degree) + *nseg,
                                *ngrid, time,   status,  X,
                                Z,      *xl,    *xr,     *nseg,
                                grid,   gridindex, *gridstep, *sd_reg,
                                K};
  const corvane::Hyper h = {*nu, *a_delta, *b_delta};
  // the spline block's proposal covariance only, no joint moves
  const corvane::Tuning tu = {*niter,
                              *nadapt,
                              {*scale_theta, *scale_beta, *scale_gamma},
                              target,
                              {Sigma, nullptr, nullptr},
                              {theta0, beta0, gamma0},
                              *tau0,
                              *delta0,
                              {nullptr, nullptr, nullptr}};
  const corvane::Chains out = {accept, {theta_chain, beta_chain, gamma_chain}, tau_chain,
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
