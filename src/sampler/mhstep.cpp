// mhstep_: one random-walk Metropolis decision for a block of coefficients,
// with adaptation of the block's proposal scale in iterations 6 .. nadapt-1.
#include <cmath>

#include "corvane_internal.h"

namespace corvane {

void mhstep(idx nblock, double *current, double *lp_current,
            const double *proposal, double lp_proposal, int iter, int nadapt,
            double gain, double *propscale, double target_rate,
            int *accepted) {
  const double diff = lp_proposal - *lp_current;
  double alpha;
  if (diff > 0) {
    alpha = 1.0;
  } else if (diff < -10.0) {
    alpha = 0.0;
  } else {
    alpha = std::exp(diff);  // also diff = 0, -10 and NaN
  }
  const double u = next_uniform();
  if (alpha >= u) {
    for (idx j = 0; j < nblock; ++j) current[j] = proposal[j];
    *lp_current = lp_proposal;
    *accepted = 1;
  } else {
    *accepted = 0;
  }
  if (5 < iter && iter < nadapt) {
    const double old = *propscale;
    double next = ((alpha - target_rate) * gain) / std::sqrt(static_cast<double>(iter)) + old;
    if (std::isnan(next)) next = old;
    *propscale = next < 0 ? 0.9 * old : next;
  }
}

}  // namespace corvane

// mhstep_: nblock, current(nblock) in/out, lp_current in/out,
// proposal(nblock), lp_proposal, iter, nadapt, gain, propscale in/out,
// target_rate, accepted out.
CORVANE_API void mhstep_(const int *nblock, double *current, double *lp_current,
                         const double *proposal, const double *lp_proposal,
                         const int *iter, const int *nadapt, const double *gain,
                         double *propscale, const double *target_rate, int *accepted) {
  corvane::mhstep(*nblock, current, lp_current, proposal, *lp_proposal, *iter, *nadapt,
                  *gain, propscale, *target_rate, accepted);
}
