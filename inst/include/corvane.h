/*
 * corvane.h -- the 22 routines of the Corvane library.
 *
 * Every argument is passed by address, scalars included.  Integers are
 * 32-bit signed, reals IEEE double precision, matrices dense and column
 * major with the row count as leading dimension: element (i, j) of an
 * r x c matrix, counted from 1, lies at position (i - 1) + (j - 1) * r.
 * Outputs are allocated by the caller with the extents given below; a
 * routine writes only its out and in/out arguments, within those extents.
 *
 * normrnd_ and logpost_ return their value as the routine's result; the
 * other twenty return nothing.
 */
#ifndef CORVANE_H
#define CORVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sampler ---------------------------------------------------------- */

/* promtimerightcensoring_: adaptive Metropolis-within-Gibbs sampler of the
 * promotion time cure model for right-censored data.
 *   degree (must be 3), nseg: spline set-up, ncoef = degree + nseg
 *   n, time(n), status(n): data; X(n,nbeta), Z(n,ngamma): covariates
 *   xl, xr: spline domain; ngrid, grid(ngrid), gridindex(n), gridstep: grid
 *   niter, nadapt: iterations, adaptation bound (5 < i < nadapt adapts)
 *   nu, delta0, a_delta, b_delta: hyper-parameters of tau and delta
 *   delta_chain(niter+1), tau_chain(niter+1): out
 *   scale_theta, scale_beta, scale_gamma: starting scales and gains
 *   theta0(ncoef), beta0(nbeta), gamma0(ngamma): starting values
 *   sd_reg: prior sd of beta and gamma; target(3): target acceptance rates
 *   accept(3,niter), theta_chain(ncoef,niter), beta_chain(nbeta,niter),
 *   gamma_chain(ngamma,niter): out
 *   Sigma(ncoef-1,ncoef-1): proposal covariance; tau0; K(ncoef,ncoef)
 * The environment variable CORVANE_NUM_THREADS (1 to 256, read at each
 * call; unset: 1) lets the exponentials and logarithms of many distinct
 * terms run on that many threads, which the call starts and ends; sums and
 * R's generator stay on the calling thread, so the outputs do not depend
 * on it.                                                                  */
void promtimerightcensoring_(const int *degree, const int *nseg, const int *n,
                             const double *time, const int *status,
                             const double *X, const double *Z,
                             const int *nbeta, const int *ngamma,
                             const double *xl, const double *xr,
                             const int *ngrid, const double *grid,
                             const int *gridindex, const double *gridstep,
                             const int *niter, const int *nadapt,
                             const double *nu, const double *delta0,
                             double *delta_chain, const double *a_delta,
                             const double *b_delta, const double *scale_theta,
                             const double *scale_beta,
                             const double *scale_gamma, const double *theta0,
                             const double *beta0, const double *gamma0,
                             const double *sd_reg, const double *target,
                             int *accept, double *theta_chain,
                             double *beta_chain, double *gamma_chain,
                             const double *Sigma, const double *tau0,
                             double *tau_chain, const double *K);

/* logpost_: log-posterior of the cure model.
 *   status(n), theta(ncoef), Btime(n,ncoef), Bgrid(ngrid,ncoef),
 *   gridindex(n) in 1..ngrid, K(ncoef,ncoef), X(n,nbeta), beta(nbeta),
 *   Z(n,ngamma), gamma(ngamma).  Returns the value.                     */
double logpost_(const int *n, const int *status, const int *ncoef,
                const double *theta, const double *Btime, const double *Bgrid,
                const int *ngrid, const double *gridstep, const int *gridindex,
                const double *K, const double *tau, const double *X,
                const double *beta, const int *nbeta, const double *Z,
                const double *gamma, const int *ngamma, const double *sd_reg);

/* mhstep_: one Metropolis decision for a block, with scale adaptation.
 *   current(nblock), lp_current, propscale: in/out; accepted: out        */
void mhstep_(const int *nblock, double *current, double *lp_current,
             const double *proposal, const double *lp_proposal,
             const int *iter, const int *nadapt, const double *gain,
             double *propscale, const double *target_rate, int *accepted);

/* ---- spline and grid -------------------------------------------------- */

/* cubicbsplines_: B(npoints, nseg+3), cubic B-spline basis at x(npoints)
 * on nseg equal segments of [xl, xr].                                    */
void cubicbsplines_(const double *x, const int *npoints, const double *xl,
                    const double *xr, const int *nseg, double *B);

/* seq_: xseq(max(npoints,1)), from towards to in npoints even steps.    */
void seq_(const double *from, const double *to, const int *npoints,
          double *xseq);

/* ---- penalty ---------------------------------------------------------- */

/* penmat_: K(ncoef,ncoef), ncoef = degree + nseg, d-th order difference
 * penalty.                                                               */
void penmat_(const int *degree, const int *nseg, const int *d, double *K);

/* coefbin_: c(d+1), the binomial coefficients C(d,0) .. C(d,d).          */
void coefbin_(const int *d, double *c);

/* ---- linear algebra --------------------------------------------------- */

/* cholesky_: L(m,m) lower factor of A(m,m), zeros above the diagonal.     */
void cholesky_(double *L, const int *m, const double *A);

/* inverse_: Ainv(m,m) inverse of A(m,m); info: LAPACK status.            */
void inverse_(double *Ainv, const int *m, const double *A, int *info);

/* covariance_: V(nvar,nvar), sample covariance of the columns of
 * Y(nvar,nsamp), divisor nsamp - 1.                                       */
void covariance_(const int *nvar, const int *nsamp, const double *Y,
                 double *V);

/* ---- random numbers and distributions (R's generator) ------------------ */

void rnorm_(const int *ndraw, double *draws);
void rgamma_(const int *ndraw, double *draws, const double *shape,
             const double *rate);
void rndstart_(void);
void rndend_(void);
double normrnd_(void);
void poisrnd_(double *value, const double *mu);
void betarnd_(double *value, const double *shape1, const double *shape2);
void gammarnd_(double *value, const double *shape, const double *scale);
void normcdf_(double *value, const double *point, const double *mu,
              const double *sd);
void gammadens_(const double *point, const double *shape, const double *scale,
                const int *give_log, double *value);
void gammacdf_(const double *point, const double *shape, const double *scale,
               const int *lower_tail, const int *log_p, double *value);
void gammaquant_(const double *prob, const double *shape, const double *scale,
                 const int *lower_tail, const int *log_p, double *value);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
