// hooks.h -- the hooks of a sampler run (sampler.h): the Metropolis
// decision, always Corvane's mhstep_ with its C contract, and whether and
// how a run pauses between iterations.
//
// Corvane's driver passes its own mhstep_; CorvaneExt looks it up in the
// loaded Corvane library, so that every acceptance uniform of the package
// comes from Corvane's one stream.  Either way the decision is this one
// function, one uniform per call.
#ifndef CORVANE_SAMPLER_HOOKS_H
#define CORVANE_SAMPLER_HOOKS_H

#include "corvane_internal.h"

namespace corvane {

// The C signature of mhstep_ (corvane.h).
using MhstepFn = void(const int *nblock, double *current, double *lp_current,
                      const double *proposal, const double *lp_proposal, const int *iter,
                      const int *nadapt, const double *gain, double *propscale,
                      const double *target_rate, int *accepted);

// A run that never pauses.
struct NoPause {
  static constexpr bool kPauses = false;
  bool resume() { return true; }
};

// Pause: kPauses, whether the run stops every few milliseconds of work to
// call resume(); false from resume() ends the run there, as interrupted.
template <class Pause>
struct MetropolisHooks {
  MhstepFn *mhstep;  // null for an evaluation, which decides nothing
  Pause pause{};
  static constexpr bool kPauses = Pause::kPauses;

  void decide(idx nblock, double *current, double *lp_current, const double *proposal,
              double lp_proposal, int iter, int nadapt, double gain, double *propscale,
              double target_rate, int *accepted) {
    const int nb = static_cast<int>(nblock);
    mhstep(&nb, current, lp_current, proposal, &lp_proposal, &iter, &nadapt, &gain, propscale,
           &target_rate, accepted);
  }
  bool resume() { return pause.resume(); }
};

}  // namespace corvane

#endif  // CORVANE_SAMPLER_HOOKS_H
