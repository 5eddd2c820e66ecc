// prior.h -- the prior of the cure model, as a policy of the one sampler
// (sampler/sampler.h): the log prior term of a state, which vectors it
// reads (a move of any of them forms it again), and the conjugate (Gibbs)
// steps of the hyper-parameters, which the sampler runs after the block
// row that asks for them (model/blocks.h).
//
// A policy provides
//   kReads                   the coefficient vectors (vector_bit) the log
//                            prior term reads;
//   log_prior(m, beta, gamma)
//                            that term (Terms::prior);
//   P(h, ncoef), conjugate(Q, delta, &tau, &delta')
//                            the conjugate steps of one iteration from the
//                            penalty Q = theta' K theta of the current state
//                            and the previous draws, from R's generator.
// A new prior is a new policy beside CurePrior, handed to the sampler as
// its third parameter.
#ifndef CORVANE_MODEL_PRIOR_H
#define CORVANE_MODEL_PRIOR_H

#include <Rmath.h>

#include "corvane_internal.h"
#include "model/blocks.h"
#include "model/posterior.h"

namespace corvane {

// Hyper-parameters of tau and delta.
struct Hyper {
  double nu, a_delta, b_delta;
};

// Normal priors with sd sd_reg on beta and gamma (prior_term, shared with
// logpost_); the penalty precision tau ~ Gamma with rate from delta, and
// delta ~ Gamma from tau.
struct CurePrior {
  static constexpr unsigned kReads = vector_bit(Block::longterm) | vector_bit(Block::shortterm);

  static double log_prior(const CureModel &m, const double *beta, const double *gamma) {
    return prior_term(beta, m.nbeta, gamma, m.ngamma, m.sd_reg);
  }

  CurePrior(const Hyper &h, idx ncoef)
      : h_(h),
        tau_shape_((static_cast<double>(ncoef) + h.nu) * 0.5),
        delta_shape_(h.nu * 0.5 + h.a_delta) {}

  // tau ~ Gamma((ncoef + nu) / 2, ((nu + delta) + Q) / 2), then
  // delta ~ Gamma(nu / 2 + a_delta, nu tau / 2 + b_delta).
  void conjugate(double Q, double delta, double *tau_next, double *delta_next) const {
    const double tau_rate = ((h_.nu + delta) + Q) * 0.5;
    *tau_next = Rf_rgamma(tau_shape_, 1.0 / tau_rate);
    const double delta_rate = (h_.nu * *tau_next) * 0.5 + h_.b_delta;
    *delta_next = Rf_rgamma(delta_shape_, 1.0 / delta_rate);
  }

 private:
  Hyper h_;
  double tau_shape_, delta_shape_;
};

}  // namespace corvane

#endif  // CORVANE_MODEL_PRIOR_H
