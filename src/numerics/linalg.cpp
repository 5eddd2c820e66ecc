// Dense linear algebra: Cholesky factor, inverse and sample covariance.
//
// The two factorisations are LAPACK's (the host's), each run on a copy of the
// input in the output array.  An order m <= 0 is also passed as the leading
// dimension, which LAPACK rejects through its error handler; the host's
// handler raises an R error, so those paths hold no scratch memory.
#define USE_FC_LEN_T
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include "corvane_internal.h"

namespace corvane {

// L(m,m) = lower factor of A(m,m) (diagonal and lower triangle used), zeros
// above the diagonal whatever LAPACK reports.
void cholesky(double *L, int m, const double *A) {
  const idx order = m > 0 ? m : 0;
  for (idx e = 0; e < order * order; ++e) L[e] = A[e];
  int status = 0;
  F77_CALL(dpotrf)("L", &m, L, &m, &status FCONE);
  for (idx j = 1; j < order; ++j)
    for (idx i = 0; i < j; ++i) L[i + j * order] = 0.0;
}

// V(nvar,nvar) = sum over samples of dev dev' / (nsamp - 1), with
// dev = Y(., k) - mean, each outer product formed by matmul and accumulated
// in sample order, so V is exactly symmetric.
bool covariance(idx nvar, idx nsamp, const double *Y, double *V) {
  Scratch<double> mean(nvar), dev(nvar), P(nvar > 0 ? nvar * nvar : 0);
  if (!mean.ok() || !dev.ok() || !P.ok()) return false;
  for (idx i = 0; i < nvar; ++i) {
    double s = 0.0;
    for (idx k = 0; k < nsamp; ++k) s += Y[i + k * nvar];
    mean[i] = s / static_cast<double>(nsamp);
  }
  if (nvar <= 0) return true;
  const idx nn = nvar * nvar;
  for (idx e = 0; e < nn; ++e) V[e] = 0.0;
  for (idx k = 0; k < nsamp; ++k) {
    for (idx i = 0; i < nvar; ++i) dev[i] = Y[i + k * nvar] - mean[i];
    matmul(dev.get(), false, dev.get(), true, nvar, 1, nvar, P.get());
    for (idx e = 0; e < nn; ++e) V[e] = V[e] + P[e];
  }
  const double divisor = static_cast<double>(nsamp - 1);
  for (idx e = 0; e < nn; ++e) V[e] = V[e] / divisor;
  return true;
}

namespace {

// An order LAPACK rejects: no scratch is held while its handler runs.
void inverse_rejected(double *Ainv, int m, int *info) {
  int pivot = 0;
  double work = 0.0;
  F77_CALL(dgetrf)(&m, &m, Ainv, &m, &pivot, info);
  F77_CALL(dgetri)(&m, Ainv, &m, &pivot, &work, &m, info);
}

bool inverse(double *Ainv, int m, const double *A, int *info) {
  const idx order = m;
  Scratch<int> pivot(order);
  Scratch<double> work(order);
  if (!pivot.ok() || !work.ok()) return false;
  for (idx e = 0; e < order * order; ++e) Ainv[e] = A[e];
  F77_CALL(dgetrf)(&m, &m, Ainv, &m, pivot.get(), info);
  F77_CALL(dgetri)(&m, Ainv, &m, pivot.get(), work.get(), &m, info);
  return true;
}

}  // namespace

}  // namespace corvane

// cholesky_: L(m,m) out, m, A(m,m) in.
CORVANE_API void cholesky_(double *L, const int *m, const double *A) {
  corvane::cholesky(L, *m, A);
}

// inverse_: Ainv(m,m) out, m, A(m,m) in, info out (LAPACK's status).
CORVANE_API void inverse_(double *Ainv, const int *m, const double *A, int *info) {
  if (*m <= 0) {
    corvane::inverse_rejected(Ainv, *m, info);
    return;
  }
  if (!corvane::inverse(Ainv, *m, A, info)) corvane::scratch_failure("inverse_");
}

// covariance_: nvar, nsamp, Y(nvar,nsamp) in, V(nvar,nvar) out.
CORVANE_API void covariance_(const int *nvar, const int *nsamp, const double *Y, double *V) {
  if (!corvane::covariance(*nvar, *nsamp, Y, V)) corvane::scratch_failure("covariance_");
}
