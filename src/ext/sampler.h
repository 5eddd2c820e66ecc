// sampler.h -- the extended sampler and its log-posterior, called from the
// .Call entry points in init.cpp.
#ifndef CORVANE_EXT_SAMPLER_H
#define CORVANE_EXT_SAMPLER_H

#include "ext/terms.h"

namespace corvane {
namespace ext {

// Corvane's exported Metropolis step: the acceptance uniforms of this
// library come from Corvane's own generator, through this routine.
typedef void MhstepFn(const int *nblock, double *current, double *lp_current,
                      const double *proposal, const double *lp_proposal, const int *iter,
                      const int *nadapt, const double *gain, double *propscale,
                      const double *target_rate, int *accepted);

// The inputs of one run, named as the right-censored driver's arguments.
struct RunInputs {
  idx nseg, n, nbeta, ngamma, ngrid, niter;
  const double *time;
  const int *status;
  const double *X, *Z;
  double xl, xr;
  const double *grid;
  const int *gridindex;
  double gridstep;
  int nadapt;
  double nu, delta0, a_delta, b_delta;
  double scale_theta, scale_beta, scale_gamma;
  const double *theta0, *beta0, *gamma0;
  double sd_reg;
  const double *target;
  const double *Sigma;
  double tau0;
  const double *K;
  ExtInputs ext;
};

struct RunOutputs {
  double *delta_chain, *tau_chain;  // niter + 1
  int *accept;                      // 3 x niter
  double *theta_chain, *beta_chain, *gamma_chain;
};

enum class RunStatus { done, interrupted, no_memory };

// Runs the sampler; *iterations receives the number of iterations whose
// draws are in the chains (niter unless interrupted).  R's generator state
// must be loaded by the caller; it is saved and loaded again around every
// interrupt check.
RunStatus run(const RunInputs &in, MhstepFn *mhstep, RunOutputs &out, idx *iterations);

// The log-posterior of one state; false when scratch memory runs out.
bool logpost(const RunInputs &in, const double *theta, const double *beta,
             const double *gamma, double tau, double *value);

}  // namespace ext
}  // namespace corvane

#endif  // CORVANE_EXT_SAMPLER_H
