// Random deviates from R's generator.
//
// rnorm_ and rgamma_ draw whole vectors and load and save R's generator state
// around their draws.  The single-deviate routines draw from whatever state
// the generator holds: a caller brackets them with rndstart_ and rndend_.
// Every gamma function of R takes a scale, never a rate.
#include <R_ext/Random.h>
#include <Rmath.h>

#include "corvane_internal.h"

// rndstart_: loads R's generator state.
CORVANE_API void rndstart_(void) { GetRNGstate(); }

// rndend_: saves R's generator state.
CORVANE_API void rndend_(void) { PutRNGstate(); }

// normrnd_: returns one standard normal deviate.
CORVANE_API double normrnd_(void) { return norm_rand(); }

// poisrnd_: value = one Poisson deviate with mean mu.
CORVANE_API void poisrnd_(double *value, const double *mu) { *value = Rf_rpois(*mu); }

// betarnd_: value = one beta deviate with shapes shape1, shape2.
CORVANE_API void betarnd_(double *value, const double *shape1, const double *shape2) {
  *value = Rf_rbeta(*shape1, *shape2);
}

// gammarnd_: value = one gamma deviate; scale is passed on unchanged.
CORVANE_API void gammarnd_(double *value, const double *shape, const double *scale) {
  *value = Rf_rgamma(*shape, *scale);
}

// rnorm_: draws(ndraw) = standard normal deviates, in order.
CORVANE_API void rnorm_(const int *ndraw, double *draws) {
  const corvane::idx count = *ndraw;
  GetRNGstate();
  for (corvane::idx i = 0; i < count; ++i) draws[i] = normrnd_();
  PutRNGstate();
}

// rgamma_: draws(ndraw) = gamma deviates of the given shape and rate
// (scale 1 / rate, formed once before anything is drawn).
CORVANE_API void rgamma_(const int *ndraw, double *draws, const double *shape,
                         const double *rate) {
  const corvane::idx count = *ndraw;
  const double scale = 1.0 / *rate;
  GetRNGstate();
  for (corvane::idx i = 0; i < count; ++i) gammarnd_(&draws[i], shape, &scale);
  PutRNGstate();
}
