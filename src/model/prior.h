// prior.h -- the prior of the cure model, as a policy of the one sampler
// (sampler/sampler.h): the log prior term of a state, which vectors it
// reads (a move of any of them forms it again), and the conjugate (Gibbs)
// steps of the hyper-parameters, which the sampler runs after the block
// row that asks for them (model/blocks.h).
//
// A policy provides
//   kReads                   the coefficient vectors (vector_bit) the log
//                            prior term reads: the sampler forms the term
//                            again after every move that changes one of
//                            them (a prior on the cure probability reads
//                            theta and gamma too, through F);
//   Term                     the log prior term (Terms::prior): build(d,
//                            stated) once per run (false: out of memory),
//                            then value(m, theta, beta, gamma) of a state;
//   P(h, ncoef), conjugate(Q, delta, &tau, &delta')
//                            the conjugate steps of one iteration from the
//                            penalty Q = theta' K theta of the current state
//                            and the previous draws, from R's generator.
// A new prior is a new policy beside CurePrior, handed to the sampler as
// its third parameter; CorvaneExt chooses it once per call from the prior
// the run states (PriorSpec).
#ifndef CORVANE_MODEL_PRIOR_H
#define CORVANE_MODEL_PRIOR_H

#include <Rmath.h>

#include <cmath>
#include <limits>

#include "corvane_internal.h"
#include "model/blocks.h"
#include "model/likelihood.h"
#include "model/posterior.h"

namespace corvane {

// Hyper-parameters of tau and delta.
struct Hyper {
  double nu, a_delta, b_delta;
};

// Normal priors with sd sd_reg on beta and gamma (prior_term, shared with
// logpost_); the penalty precision tau ~ Gamma with rate from delta, and
// delta ~ Gamma from tau.
//
// The prior an analyst states (CorvaneExt's prior_* and cure_* elements,
// corvaneext/init.cpp), on the internal scale of the coefficients:
//  * per coefficient of beta, then gamma (nbeta + ngamma values each), a
//    family (normal, or Student's t with df degrees of freedom), a location
//    and a scale; null `family`: normal with location 0 and scale sd_reg for
//    every coefficient;
//  * where `cure` is set, a Beta(a, b) prior on the cure probability
//    p = exp(-u), u = exp(x_ref' beta) F(t_end | z_ref), of one reference
//    profile (x_ref: nbeta values, the intercept's 1 first; z_ref: ngamma
//    values; t_end: a grid position, 1..ngrid), in place of the prior of
//    the intercept beta[0], with the Jacobian |dp/db0| = u p of the change
//    of variables from b0 to p.
enum PriorFamily { kNormal = 0, kStudentT = 1 };
struct PriorSpec {
  const int *family = nullptr;
  const double *location = nullptr, *scale = nullptr, *df = nullptr;
  bool cure = false;
  double a = 1.0, b = 1.0;
  const double *x_ref = nullptr, *z_ref = nullptr;
  idx t_end = 0;
};

struct CurePrior {
  static constexpr unsigned kReads = vector_bit(Block::longterm) | vector_bit(Block::shortterm);

  // prior_term, which reads no stated prior.
  struct Term {
    bool build(const ModelData &, const PriorSpec *) { return true; }
    double value(const CureModel &m, const double *, const double *beta,
                 const double *gamma) const {
      return prior_term(beta, m.nbeta, gamma, m.ngamma, m.sd_reg);
    }
  };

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

// The stated prior (PriorSpec), with a prior on the cure probability where
// kCure; the conjugate steps of CurePrior.
//
// Like prior_term, each density enters without its normalising constant
// (those of the normal, of Student's t and of the Beta distribution: the
// logs of 2 pi, of the scales, the log-gamma terms and log B(a, b)), so
// that the log-posterior is that of the model up to a constant of the run,
// and a difference between two states is the model's:
//   normal       -z^2 / 2,                      z = (x - location) / scale
//   Student's t  -((df + 1) / 2) log1p(z^2 / df)
//   cure         (a - 1) log p + (b - 1) log(1 - p) + log(u p)
//                = (a - 1) (-u) + (b - 1) log(-expm1(-u)) + (log(u) - u)
// the cure term -Inf where u is 0 or +Inf (p at an end of (0, 1), where
// the density of b0 vanishes), NaN where u is.  The coefficients' terms are
// summed from +0 in the order beta, gamma (the intercept's left out with
// the cure term), the cure term added last.
//
// F(t_end | z_ref) is the likelihood's own: the cumulative hazard C by the
// rectangle rule of grid_sums over the spline rows of the grid up to t_end
// (the rows of the model's Bgrid), H = C_{t_end} exp(z_ref' gamma),
// S = exp(-H), F = event_cdf(H, S).
template <bool kCure>
struct StatedPrior : CurePrior {
  static constexpr unsigned kReads =
      CurePrior::kReads | (kCure ? vector_bit(Block::spline) : 0u);

  using CurePrior::CurePrior;

  class Term {
   public:
    bool build(const ModelData &d, const PriorSpec *stated) {
      if (stated != nullptr) s_ = *stated;
      // a cure prior needs its grid position (read_prior checks it)
      if (kCure && s_.t_end < 1) return false;
      nbeta_ = d.nbeta;
      ngamma_ = d.ngamma;
      sd_ = d.sd_reg;
      if (!kCure) return true;
      ref_.ncoef = d.ncoef;
      ref_.ngrid_used = s_.t_end;
      ref_.gridstep = d.gridstep;
      return spline_rows(d.grid, nullptr, s_.t_end, d.xl, d.xr, d.nseg, d.ncoef, ref_.Bgrid) &&
             C_.allocate(s_.t_end);
    }

    double value(const CureModel &, const double *theta, const double *beta,
                 const double *gamma) {
      double v = 0.0;
      for (idx j = kCure ? 1 : 0; j < nbeta_; ++j) v = v + coef_term(j, beta[j]);
      for (idx j = 0; j < ngamma_; ++j) v = v + coef_term(nbeta_ + j, gamma[j]);
      if (kCure) v = v + cure_term(theta, beta, gamma);
      return v;
    }

   private:
    // The term of coefficient j (beta's first) at x.
    double coef_term(idx j, double x) const {
      if (s_.family == nullptr) {
        const double z = x / sd_;
        return -0.5 * (z * z);
      }
      const double z = (x - s_.location[j]) / s_.scale[j];
      if (s_.family[j] == kStudentT) {
        const double df = s_.df[j];
        return -((df + 1.0) * 0.5) * std::log1p((z * z) / df);
      }
      return -0.5 * (z * z);
    }

    double cure_term(const double *theta, const double *beta, const double *gamma) {
      grid_sums(ref_, theta, !all_finite(theta, ref_.ncoef), C_.get());
      const double H = C_[s_.t_end - 1] * std::exp(linear_row(s_.z_ref, 1, ngamma_, gamma, 0));
      const double S = std::exp(-H);
      const double F = event_cdf(H, S);
      const double u = std::exp(linear_row(s_.x_ref, 1, nbeta_, beta, 0)) * F;
      if (std::isnan(u)) return u;
      if (!(u > 0.0 && u < std::numeric_limits<double>::infinity()))
        return -std::numeric_limits<double>::infinity();
      double v = std::log(u) - u;
      // 0 times an infinite log is left out: a or b of 1 contributes nothing
      if (s_.a != 1.0) v = v + (s_.a - 1.0) * -u;
      if (s_.b != 1.0) v = v + (s_.b - 1.0) * std::log(-std::expm1(-u));
      return v;
    }

    PriorSpec s_;
    idx nbeta_ = 0, ngamma_ = 0;
    double sd_ = 0.0;
    CureModel ref_;       // only its grid rows, reach and grid step
    Scratch<double> C_;   // t_end grid sums
  };
};

}  // namespace corvane

#endif  // CORVANE_MODEL_PRIOR_H
