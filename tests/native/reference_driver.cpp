// Reference sampler driver for tests and benchmarks only.
//
// This is the straightforward implementation of promtimerightcensoring_ as
// it stood before the driver was made incremental, copied verbatim (dense
// products, a full log-posterior four times per iteration, R's generator
// state loaded and saved around every batch of draws, fresh scratch in every
// log-posterior), with one mend made in the library too: F = -expm1(-H)
// where H < 2^-26, where 1 - exp(-H) cancels.  It exports one routine, reference_promtimerightcensoring,
// with the same 38 arguments.  The acceptance uniforms are drawn through the
// library's own exported mhstep_, looked up in the loaded Corvane library, so
// that after a reload of the library and the same R seed both drivers see the
// same two random streams.
//
// Build: R CMD SHLIB with PKG_CXXFLAGS=-ffp-contract=off and
// PKG_LIBS=$(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#define USE_FC_LEN_T
#include <R.h>
#include <R_ext/Lapack.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <Rmath.h>
#ifndef FCONE
#define FCONE
#endif

namespace reference {

using idx = std::int64_t;

// Owns uninitialised malloc storage. No element is constructed or destroyed, so T must be a plain
// type, and contents must be written before they are read. A count of zero or less leaves a null
// pointer with ok() true, so an empty block does not count as a failed allocation.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(idx count) { allocate(count); }
  ~Scratch() { std::free(ptr_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  bool allocate(idx count) {
    std::free(ptr_);
    ptr_ = nullptr;
    ok_ = true;
    if (count <= 0) return true;
    // Guards the byte count against wrapping, which would give a block far smaller than asked for;
    // with 8-byte elements and a 64-bit size_t the largest count let through is 2^61 - 1.
    if (static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T)) {
      ok_ = false;
      return false;
    }
    ptr_ = static_cast<T *>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)));
    ok_ = ptr_ != nullptr;
    return ok_;
  }
  bool ok() const { return ok_; }
  T *get() { return ptr_; }
  const T *get() const { return ptr_; }
  T &operator[](idx i) { return ptr_[i]; }
  const T &operator[](idx i) const { return ptr_[i]; }

 private:
  T *ptr_ = nullptr;
  bool ok_ = true;
};

typedef void mhstep_fn(const int *nblock, double *current, double *lp_current,
                       const double *proposal, const double *lp_proposal,
                       const int *iter, const int *nadapt, const double *gain,
                       double *propscale, const double *target_rate, int *accepted);
// Set by the exported routine at each call, before run() starts; mhstep() calls through it without
// a check.
mhstep_fn *lib_mhstep = nullptr;

// ---- bridge: rnorm_ / rgamma_ -------------------------------------------

void rnorm_(const int *ndraw, double *draws) {
  const idx count = *ndraw;
  GetRNGstate();
  for (idx i = 0; i < count; ++i) draws[i] = norm_rand();
  PutRNGstate();
}

void rgamma_(const int *ndraw, double *draws, const double *shape, const double *rate) {
  const idx count = *ndraw;
  // Rf_rgamma takes a scale, not a rate, hence the reciprocal: rate 4 becomes scale 0.25.
  const double scale = 1.0 / *rate;
  GetRNGstate();
  for (idx i = 0; i < count; ++i) draws[i] = Rf_rgamma(*shape, scale);
  PutRNGstate();
}

// ---- matmul ---------------------------------------------------------------

void matmul(const double *A, bool transA, const double *B, bool transB, idx r,
            idx k, idx c, double *C) {
  // C (r x c) = op(A) op(B), all column-major. A is stored r x k, or k x r when transA is set; B
  // is stored k x c, or c x k when transB is set. C must not overlap A or B, since its elements
  // are written while the inputs are still being read. With k = 0 the result is +0 throughout.
  if (r <= 0 || c <= 0) return;
  for (idx j = 0; j < c; ++j) {
    for (idx i = 0; i < r; ++i) {
      double s = 0.0;
      for (idx n = 0; n < k; ++n) {
        const double a = transA ? A[n + i * k] : A[i + n * r];
        const double b = transB ? B[j + n * c] : B[n + j * k];
        s += a * b;
      }
      C[i + j * r] = s;
    }
  }
}

// ---- cubic B-splines -------------------------------------------------------

const double kResidue = static_cast<double>(1.0e-10f);

// Fills B (npoints x (nseg + 3), column-major). Column j is the fourth difference of truncated
// cubes over knots t[j] to t[j + 4], with weights 1, -4, 6, -4, 1, divided by 6 dx^3. With xl = 0,
// dx = 1 and x = 0, column 0 has d0 = 3, d1 = 2, d2 = 1, so (27 - 32 + 6) / 6 = 1/6; columns 1 and
// 2 give 4/6 and 1/6, and the row sums to 1. False means the knots could not be allocated.
bool cubicbsplines(const double *x, idx npoints, double xl, double xr,
                   idx nseg, double *B) {
  const idx ncol = nseg + 3;
  const idx nknot = nseg + 7;
  Scratch<double> t(nknot);
  if (!t.ok()) return false;
  const double dx = (xr - xl) / static_cast<double>(nseg);
  if (nknot >= 1) {
    // Three knots lie left of xl, so that four cubics cover the first segment. The last column,
    // nseg + 2, reads up to t[nseg + 6], the last of the nseg + 7 knots. Knots are built by
    // repeated addition; t[0] + k * dx could round differently and change the basis in its last
    // bits.
    t[0] = xl - 3.0 * dx;
    for (idx k = 1; k < nknot; ++k) t[k] = t[k - 1] + dx;
  }
  if (ncol <= 0 || npoints <= 0) return true;
  const double q = ((dx * 6.0) * dx) * dx;
  for (idx i = 0; i < npoints; ++i) {
    const double xi = x[i];
    for (idx j = 0; j < ncol; ++j) {
      double s = 0.0;
      const double d0 = xi - t[j];
      // For dx > 0 the knots increase, so once one difference is not positive the later ones are
      // not either, and the nested tests can stop there.
      if (d0 > 0) {
        s = d0 * (d0 * d0) + 0.0;
        const double d1 = xi - t[j + 1];
        if (d1 > 0) {
          s = s - d1 * ((d1 * 4.0) * d1);
          const double d2 = xi - t[j + 2];
          if (d2 > 0) {
            s = s + d2 * ((d2 * 6.0) * d2);
            const double d3 = xi - t[j + 3];
            if (d3 > 0) {
              s = s - d3 * ((d3 * 4.0) * d3);
              const double d4 = xi - t[j + 4];
              if (d4 > 0) s = s + d4 * (d4 * d4);
            }
          }
        }
      }
      // Right of t[j + 4] the five cubes cancel in exact arithmetic (knots 0 to 4, x = 5: 125 -
      // 256 + 162 - 32 + 1 = 0), but rounding can leave a small residue. Values below kResidue in
      // size are therefore set to exact zero, which keeps the support of a column local.
      const double v = s / q;
      B[i + j * npoints] = std::fabs(v) < kResidue ? 0.0 : v;
    }
  }
  return true;
}

// ---- Cholesky ----------------------------------------------------------------

void cholesky(double *L, int m, const double *A) {
  const idx order = m > 0 ? m : 0;
  for (idx e = 0; e < order * order; ++e) L[e] = A[e];
  int status = 0;
  F77_CALL(dpotrf)("L", &m, L, &m, &status FCONE);
  // dpotrf with "L" works on the lower triangle alone, so the strict upper one still holds entries
  // of A. They must be cleared because matmul multiplies by the full square.
  for (idx j = 1; j < order; ++j)
    for (idx i = 0; i < j; ++i) L[i + j * order] = 0.0;
}

// ---- log-posterior -------------------------------------------------------------

bool logpost(idx n, const int *status, idx ncoef, const double *theta,
             const double *Btime, const double *Bgrid, idx ngrid,
             double gridstep, const int *gridindex, const double *K,
             double tau, const double *X, const double *beta, idx nbeta,
             const double *Z, const double *gamma, idx ngamma, double sd_reg,
             double *value) {
  // The return value reports memory only: input that has no defined value gives NaN and still
  // returns true. The checks come before the index is used to read C.
  if (ngrid < 1) {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  for (idx i = 0; i < n; ++i) {
    if (gridindex[i] < 1 || gridindex[i] > ngrid) {
      *value = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  const idx nobs = n > 0 ? n : 0;
  Scratch<double> eta(nobs), w(nobs), xb(nobs), bg(ngrid), C(ngrid), Kt(ncoef);
  Scratch<double> h(nobs), F(nobs), f(nobs), lambda(nobs);
  if (!eta.ok() || !w.ok() || !xb.ok() || !bg.ok() || !C.ok() || !Kt.ok() || !h.ok() ||
      !F.ok() || !f.ok() || !lambda.ok())
    return false;

  matmul(Btime, false, theta, false, nobs, ncoef, 1, eta.get());
  matmul(Z, false, gamma, false, nobs, ngamma, 1, w.get());
  matmul(Bgrid, false, theta, false, ngrid, ncoef, 1, bg.get());
  matmul(X, false, beta, false, nobs, nbeta, 1, xb.get());
  matmul(K, false, theta, false, ncoef, ncoef, 1, Kt.get());

  // The hazard is a product of two exponentials rather than exp(eta + w), which could differ in
  // the last bits.
  for (idx i = 0; i < nobs; ++i) h[i] = std::exp(eta[i]) * std::exp(w[i]);

  // Running rectangle rule including the current point: with gridstep 0.5 and exponentials 1 and
  // 2, C is 0.5, then 1.5.
  for (idx k = 0; k < ngrid; ++k) {
    const double g = std::exp(bg[k]) * gridstep;
    C[k] = k == 0 ? g : C[k - 1] + g;
  }

  for (idx i = 0; i < nobs; ++i) {
    // gridindex counts from 1, so index 1 reads C[0], the first rectangle.
    const double H = C[gridindex[i] - 1] * std::exp(w[i]);
    const double S = std::exp(-H);
    // below H = 2^-26 the subtraction cancels: F from expm1 there
    F[i] = H < 0x1p-26 ? -std::expm1(-H) : 1.0 - S;
    f[i] = h[i] * S;
    lambda[i] = std::exp(xb[i]);
  }

  double L1 = 0.0, L2 = 0.0, L3 = 0.0;
  for (idx i = 0; i < nobs; ++i) L3 = L3 - lambda[i] * F[i];
  // Rows with status 0 are skipped rather than multiplied by zero: lambda or, below, f can
  // underflow to 0, and -Inf times 0 would make the whole sum NaN. A non-zero status acts as a
  // weight.
  for (idx i = 0; i < nobs; ++i)
    if (status[i] != 0) L1 = L1 + std::log(lambda[i]) * static_cast<double>(status[i]);
  for (idx i = 0; i < nobs; ++i)
    if (status[i] != 0) L2 = L2 + std::log(f[i]) * static_cast<double>(status[i]);

  double Q = 0.0;
  for (idx j = 0; j < ncoef; ++j) Q = Q + theta[j] * Kt[j];
  // tau enters the value through this term alone.
  const double pen = (Q * tau) * 0.5;

  const double sd2 = sd_reg * sd_reg;
  double prior = 0.0;
  {
    // Normal log density with mean 0 and standard deviation sd_reg, without its constant, which
    // cancels when two states are compared. With sd_reg = 2 a coefficient of 3 contributes -9/8.
    const double divisor = sd2 + sd2;
    for (idx j = 0; j < nbeta; ++j) prior = prior - (beta[j] * beta[j]) / divisor;
  }
  {
    const double divisor = sd2 + sd2;
    for (idx j = 0; j < ngamma; ++j) prior = prior - (gamma[j] * gamma[j]) / divisor;
  }

  *value = prior + ((L2 + (L1 + L3)) - pen);
  return true;
}

// Library's Metropolis step, by address as the library's own driver calls it.
void mhstep(idx nblock, double *current, double *lp_current, const double *proposal,
            double lp_proposal, int iter, int nadapt, double gain, double *propscale,
            double target_rate, int *accepted) {
  const int nb = static_cast<int>(nblock);
  lib_mhstep(&nb, current, lp_current, proposal, &lp_proposal, &iter, &nadapt, &gain,
             propscale, &target_rate, accepted);
}

// ---- driver ------------------------------------------------------------------------

struct Sizes {
  // Held as 64-bit values so that products such as ncoef * niter are not formed in int, where
  // 50000 * 50000 would already overflow.
  idx n, nbeta, ngamma, ncoef, ngrid, niter;
};

void fill_unsampled(const Sizes &sz, double *delta_chain, double *tau_chain, int *accept,
                    double *theta_chain, double *beta_chain, double *gamma_chain) {
  if (sz.niter <= 0) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts at 1 because element 0 of both chains holds the starting value; they have niter + 1
  // elements, while the others hold niter columns.
  for (idx i = 1; i <= sz.niter; ++i) tau_chain[i] = delta_chain[i] = nan;
  for (idx e = 0; e < 3 * sz.niter; ++e) accept[e] = 0;
  if (sz.ncoef > 0)
    for (idx e = 0; e < sz.ncoef * sz.niter; ++e) theta_chain[e] = nan;
  if (sz.nbeta > 0)
    for (idx e = 0; e < sz.nbeta * sz.niter; ++e) beta_chain[e] = nan;
  if (sz.ngamma > 0)
    for (idx e = 0; e < sz.ngamma * sz.niter; ++e) gamma_chain[e] = nan;
}

bool run(const Sizes &sz, int nseg, const double *time, const int *status, const double *X,
         const double *Z, double xl, double xr, const double *grid, const int *gridindex,
         double gridstep, int niter, int nadapt, double nu, double *delta_chain,
         double a_delta, double b_delta, double scale_theta, double scale_beta,
         double scale_gamma, const double *theta0, const double *beta0,
         const double *gamma0, double sd_reg, const double *target, int *accept,
         double *theta_chain, double *beta_chain, double *gamma_chain, const double *Sigma,
         double tau0, double *tau_chain, const double *K) {
  const idx ncoef = sz.ncoef, nbeta = sz.nbeta, ngamma = sz.ngamma;
  const idx nobs = sz.n > 0 ? sz.n : 0;
  const idx ngrid = sz.ngrid > 0 ? sz.ngrid : 0;
  // The last spline coefficient is held at 10 in proposals, so one fewer than ncoef takes part in
  // the random walk; Sigma and its factor are nmove x nmove.
  const idx nmove = ncoef - 1;

  Scratch<double> theta(ncoef), theta_prop(ncoef), beta(nbeta), beta_prop(nbeta);
  Scratch<double> gamma(ngamma), gamma_prop(ngamma), eps_theta(nmove), eps_beta(nbeta);
  Scratch<double> eps_gamma(ngamma), Leps(nmove), Ktheta(ncoef);
  Scratch<double> L(nmove * nmove), Btime(nobs * ncoef), Bgrid(ngrid * ncoef);
  if (!theta.ok() || !theta_prop.ok() || !beta.ok() || !beta_prop.ok() || !gamma.ok() ||
      !gamma_prop.ok() || !eps_theta.ok() || !eps_beta.ok() || !eps_gamma.ok() ||
      !Leps.ok() || !Ktheta.ok() || !L.ok() || !Btime.ok() || !Bgrid.ok())
    return false;

  // With L L' = Sigma, L times independent standard normals has covariance Sigma, before the step
  // scale is applied.
  cholesky(L.get(), static_cast<int>(nmove), Sigma);
  double s_theta = scale_theta, s_beta = scale_beta, s_gamma = scale_gamma;
  if (!cubicbsplines(grid, sz.ngrid, xl, xr, nseg, Bgrid.get())) return false;
  if (!cubicbsplines(time, sz.n, xl, xr, nseg, Btime.get())) return false;

  for (idx j = 0; j < ncoef; ++j) theta[j] = theta0[j];
  for (idx j = 0; j < nbeta; ++j) beta[j] = beta0[j];
  for (idx j = 0; j < ngamma; ++j) gamma[j] = gamma0[j];
  tau_chain[0] = tau0;

  // Binds the data so that calls name only what varies: the three coefficient blocks and tau.
  auto eval = [&](const double *th, const double *be, const double *ga, double tau,
                  double *lp) {
    return logpost(sz.n, status, ncoef, th, Btime.get(), Bgrid.get(), sz.ngrid, gridstep,
                   gridindex, K, tau, X, be, nbeta, Z, ga, ngamma, sd_reg, lp);
  };
  double lp_current = 0.0, lp_prop = 0.0;
  // lp_current must belong to the current state and tau before the first Metropolis step compares
  // against it.
  if (!eval(theta.get(), beta.get(), gamma.get(), tau_chain[0], &lp_current)) return false;

  const int n_move = static_cast<int>(nmove > 0 ? nmove : 0);
  const int n_beta = static_cast<int>(nbeta > 0 ? nbeta : 0);
  const int n_gamma = static_cast<int>(ngamma > 0 ? ngamma : 0);
  const int one = 1;
  // One iteration updates theta, then tau, then delta, then beta, then gamma, each given the
  // latest values of the others. Changing the order would change which random draws feed which
  // block, and so the chains.
  for (int it = 1; it <= niter; ++it) {
    const idx i = it - 1;
    rnorm_(&n_move, eps_theta.get());
    matmul(L.get(), false, eps_theta.get(), false, nmove, nmove, 1, Leps.get());
    for (idx j = 0; j < nmove; ++j) theta_prop[j] = Leps[j] * s_theta + theta[j];
    // Set after the loop above, which stops short of this element; without it the entry would be
    // uninitialised.
    if (ncoef >= 1) theta_prop[ncoef - 1] = 10.0;
    if (!eval(theta_prop.get(), beta.get(), gamma.get(), tau_chain[i], &lp_prop)) return false;
    // The step receives the adaptive scale by address and the initial scale as its gain. accept
    // has three slots per iteration in the order theta, beta, gamma: iteration 2 uses elements 3,
    // 4 and 5.
    mhstep(ncoef, theta.get(), &lp_current, theta_prop.get(), lp_prop, it, nadapt,
           scale_theta, &s_theta, target[0], &accept[3 * i]);
    for (idx j = 0; j < ncoef; ++j) theta_chain[j + i * ncoef] = theta[j];

    // Formed from theta as the step left it, whether or not the proposal was taken, because the
    // gamma draw for tau conditions on the current state.
    matmul(K, false, theta.get(), false, ncoef, ncoef, 1, Ktheta.get());
    double Q = 0.0;
    for (idx j = 0; j < ncoef; ++j) Q = Q + theta[j] * Ktheta[j];
    // Conjugate update: the shape is (ncoef + nu) / 2, so 10 coefficients with nu = 2 give 6. The
    // rate uses delta from the previous iteration, and delta is then drawn from the new tau.
    const double tau_shape = (static_cast<double>(ncoef) + nu) * 0.5;
    const double tau_rate = ((nu + delta_chain[i]) + Q) * 0.5;
    rgamma_(&one, &tau_chain[i + 1], &tau_shape, &tau_rate);

    const double delta_shape = nu * 0.5 + a_delta;
    const double delta_rate = (nu * tau_chain[i + 1]) * 0.5 + b_delta;
    rgamma_(&one, &delta_chain[i + 1], &delta_shape, &delta_rate);

    // The stored value was formed with tau_chain[i]. Without this evaluation beta's step would
    // compare a proposal under the new tau with a current state under the old one, and the penalty
    // difference would distort acceptance.
    if (!eval(theta.get(), beta.get(), gamma.get(), tau_chain[i + 1], &lp_current)) return false;

    rnorm_(&n_beta, eps_beta.get());
    for (idx j = 0; j < nbeta; ++j) beta_prop[j] = eps_beta[j] * s_beta + beta[j];
    if (!eval(theta.get(), beta_prop.get(), gamma.get(), tau_chain[i + 1], &lp_prop)) return false;
    mhstep(nbeta, beta.get(), &lp_current, beta_prop.get(), lp_prop, it, nadapt, scale_beta,
           &s_beta, target[1], &accept[3 * i + 1]);
    for (idx j = 0; j < nbeta; ++j) beta_chain[j + i * nbeta] = beta[j];

    rnorm_(&n_gamma, eps_gamma.get());
    for (idx j = 0; j < ngamma; ++j) gamma_prop[j] = eps_gamma[j] * s_gamma + gamma[j];
    // No fresh evaluation of the current state is needed here, since tau has not moved since
    // beta's step; this relies on that step keeping lp_current in line with beta.
    if (!eval(theta.get(), beta.get(), gamma_prop.get(), tau_chain[i + 1], &lp_prop)) return false;
    mhstep(ngamma, gamma.get(), &lp_current, gamma_prop.get(), lp_prop, it, nadapt,
           scale_gamma, &s_gamma, target[2], &accept[3 * i + 2]);
    for (idx j = 0; j < ngamma; ++j) gamma_chain[j + i * ngamma] = gamma[j];
  }
  return true;
}

}  // namespace reference

// Entry point with pointer arguments throughout, as .C passes them. It stores delta0, handles the
// cases that are not sampled, and otherwise hands over to run(), which writes into the caller's
// chains.
extern "C" __attribute__((visibility("default"))) void reference_promtimerightcensoring(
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
  // Looked up at each call, because reloading the library can move the routine and leave an old
  // address dangling.
  reference::lib_mhstep =
      reinterpret_cast<reference::mhstep_fn *>(R_FindSymbol("mhstep_", "Corvane", NULL));
  if (reference::lib_mhstep == nullptr)
    Rf_error("mhstep_ not found in the loaded Corvane library");
  // For degree 3, ncoef equals the nseg + 3 columns that cubicbsplines writes, so the basis
  // buffers in run() fit. The cast widens before the addition.
  const reference::Sizes sz = {*n, *nbeta, *ngamma,
                               static_cast<reference::idx>(*degree) + *nseg, *ngrid, *niter};
  delta_chain[0] = *delta0;
  // The basis code is cubic only; any other degree gets the starting values, NaN chains and zero
  // acceptances.
  if (*degree != 3) {
    tau_chain[0] = *tau0;
    reference::fill_unsampled(sz, delta_chain, tau_chain, accept, theta_chain, beta_chain,
                              gamma_chain);
    return;
  }
  // With fewer than two coefficients no theta element is free to move, so run() is not entered;
  // the one-element dummy stands in for a factor of order zero or less.
  if (sz.ncoef - 1 <= 0) {
    double none = 0.0;
    reference::cholesky(&none, static_cast<int>(sz.ncoef - 1), Sigma);
    return;
  }
  bool ok = reference::run(sz, *nseg, time, status, X, Z, *xl, *xr, grid, gridindex,
                           *gridstep, *niter, *nadapt, *nu, delta_chain, *a_delta,
                           *b_delta, *scale_theta, *scale_beta, *scale_gamma, theta0,
                           beta0, gamma0, *sd_reg, target, accept, theta_chain, beta_chain,
                           gamma_chain, Sigma, *tau0, tau_chain, K);
  // Raised out here, after run() has returned and its Scratch objects have freed their memory:
  // Rf_error leaves by a long jump, which does not run C++ destructors.
  if (!ok) Rf_error("reference driver: cannot allocate scratch memory");
}
