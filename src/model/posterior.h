// posterior.h -- the terms of the cure model's log-posterior, each formed in
// one place and shared by the full evaluation (logpost_) and by the sampler
// driver, which keeps the terms of its current state and recomputes only
// those a proposal changes:
//
//   theta  -> exp(eta) at the events, the grid sums C, Q = theta' K theta,
//             then F, L2 and L3;
//   gamma  -> exp(w), then F, L2, L3 and the prior;
//   beta   -> lambda, L1, L3 and the prior;
//   tau    -> the penalty only.
//
// Every value is formed by the same operations, in the same order, as the
// dense evaluation: products are summed from +0 in increasing inner index,
// each product rounded before it is added, and the parts are combined as
// prior + ((L2 + (L1 + L3)) - pen).  Two facts make the shortcuts exact:
//
// * A sum that starts at +0 in round-to-nearest never becomes -0, so adding
//   a signed zero leaves it unchanged.  A product with a zero matrix entry
//   and a finite coefficient is such a zero, so those products are skipped;
//   when a coefficient is not finite (0 x Inf is NaN) every entry is used.
// * A censored observation enters only through -lambda_i F_i, so its log
//   terms and its hazard are never formed.
#ifndef CORVANE_MODEL_POSTERIOR_H
#define CORVANE_MODEL_POSTERIOR_H

#include <cmath>

#include "corvane_internal.h"

namespace corvane {

// Rows of a matrix for products with a vector.  Most rows of a banded
// matrix (a B-spline basis, a difference penalty) hold their non-zero entries
// within `width` consecutive columns: such a row keeps those columns, from
// column first(r), zeros inside the window included, since they add signed
// zeros too.  A row whose non-zero entries (NaN counts as non-zero) spread
// wider is kept in full.  Entries outside the window are exactly zero and
// read as +0 by the dense order.
struct BandRows {
  idx nrow = 0, ncol = 0;
  idx width = 0;          // columns of a band row
  Scratch<idx> first;     // nrow: first column of the window, or -(k + 1) for full row k
  Scratch<double> band;   // nrow x width, row by row
  Scratch<double> full;   // full rows, ncol values each
};

// Fills rows r0 .. r0 + m - 1 of a matrix into block (m x ncol, column-major)
// and returns false when scratch memory runs out.
using RowBlockFn = bool (*)(const void *source, idx r0, idx m, idx ncol, double *block);

// Builds `out` from a row source, nrow rows of ncol columns, in blocks of at
// most kRowBlock rows (two passes: window sizes, then values).  Windows are
// at most kMaxBand columns wide.
constexpr idx kRowBlock = 256;
constexpr idx kMaxBand = 8;
bool build_rows(const void *source, RowBlockFn fill, idx nrow, idx ncol, BandRows &out);

// Row r times x over every column, from +0 in increasing column.
double row_dot_all(const BandRows &A, idx r, const double *x);

// Row r times x, summed from +0 in increasing column.  With every element of
// x finite the products outside the window are signed zeros, which change
// no sum that starts at +0 (such a sum is never -0), so only the window is
// summed; with dense set every column takes part.
inline double row_dot(const BandRows &A, idx r, const double *x, bool dense) {
  const idx f = A.first[r];
  if (dense || f < 0) return row_dot_all(A, r, x);
  const double *v = A.band.get() + r * A.width;
  const double *y = x + f;
  double s = 0.0;
  if (A.width == 4) {
    s += v[0] * y[0];
    s += v[1] * y[1];
    s += v[2] * y[2];
    s += v[3] * y[3];
    return s;
  }
  for (idx q = 0; q < A.width; ++q) s += v[q] * y[q];
  return s;
}

// out(nrow) = A x, row by row as row_dot.
void rows_times(const BandRows &A, const double *x, bool dense, double *out);

// True when every one of the k values is finite.
bool all_finite(const double *x, idx k);

// out = L eps for the lower factor L (m x m, zeros above the diagonal): with
// every deviate finite the zeros add signed zeros, which change no sum, so
// each row stops at the diagonal; otherwise all m products are summed.  The
// spline proposal of the sampler.
void lower_times(const double *L, idx m, const double *eps, double *out);

// The data of one evaluation or one sampler run.  Only the rows a value can
// depend on are kept: Btime at the events, Bgrid up to the largest grid
// position of an observation.
struct CureModel {
  idx n = 0;          // observations (>= 0)
  idx ncoef = 0;      // spline coefficients (>= 0)
  idx nbeta = 0, ngamma = 0;
  idx ngrid_used = 0; // grid points an observation reaches
  double gridstep = 0.0, sd_reg = 0.0;
  // false: ngrid < 1 or a grid position outside 1..ngrid.  Every value is
  // then NaN, and no array beyond the penalty is read.
  bool valid = false;
  const int *gridindex = nullptr;
  const double *X = nullptr, *Z = nullptr;
  idx nev = 0;                 // observations with status != 0
  Scratch<idx> ev;             // their indices, increasing
  Scratch<double> ev_status;   // their status as a real factor
  BandRows Btime_ev;          // nev rows of Btime
  BandRows Bgrid;             // ngrid_used rows of Bgrid
  BandRows K;                 // ncoef rows of K
  // Case weights (CorvaneExt, model_weights): n non-negative frequency
  // weights, each multiplying its row's terms, or null for none.  With
  // them ev_status holds status times weight, so that L1 and L2 take the
  // weights through the status factor, and every sum L3 (and the entry sum
  // La) takes -(lambda_i F_i) w_i in place of -lambda_i F_i.  Without them
  // every sum keeps its unweighted operations.
  const double *weight = nullptr;
};

// Sizes, validity, the event list and ngrid_used; the bases are left empty.
bool model_frame(idx n, const int *status, idx ncoef, idx ngrid, double gridstep,
                 const int *gridindex, const double *X, idx nbeta, const double *Z,
                 idx ngamma, double sd_reg, CureModel &m);
// The case weights w (n values, or null for none) of a frame built by
// model_frame: m.weight = w and ev_status_e = status_e * w_{ev_e}.
void model_weights(const double *w, CureModel &m);
// K as rows, from the caller's dense ncoef x ncoef matrix.
bool model_penalty(const double *K, CureModel &m);
// Btime and Bgrid as rows, from dense matrices (n x ncoef, ngrid x ncoef).
bool model_bases_dense(const double *Btime, const double *Bgrid, idx ngrid, CureModel &m);
// Btime and Bgrid as rows, from the cubic B-spline basis at time and grid.
bool model_bases_spline(const double *time, const double *grid, double xl, double xr,
                        idx nseg, CureModel &m);

// The cubic B-spline basis at the points x[rows[r]] (r < nrow; rows nullptr
// for 0, 1, ...) as rows of ncoef columns.
bool spline_rows(const double *x, const idx *rows, idx nrow, double xl, double xr,
                 idx nseg, idx ncoef, BandRows &out);

// (M coef)_i for the n x k matrix M, from +0 in increasing column.
inline double linear_row(const double *M, idx n, idx k, const double *coef, idx i) {
  double s = 0.0;
  switch (k) {
    case 0:
      return s;
    case 1:
      s += M[i] * coef[0];
      return s;
    case 2:
      s += M[i] * coef[0];
      s += M[i + n] * coef[1];
      return s;
    case 3:
      s += M[i] * coef[0];
      s += M[i + n] * coef[1];
      s += M[i + 2 * n] * coef[2];
      return s;
    default:
      for (idx j = 0; j < k; ++j) s += M[i + j * n] * coef[j];
      return s;
  }
}

// The cached parts of one state.
struct Terms {
  double L1 = 0.0, L2 = 0.0, L3 = 0.0, Q = 0.0, prior = 0.0;
  double La = 0.0;  // the entry sum of delayed entry (levels.h); 0 without
  // An engine that keeps the long-term intercept b0 out of its rows
  // (fastrows.h): with `unit`, L1 = R1 + b0 * (events) and L3 = exp(b0) R3,
  // R1 and R3 the sums over the rows without b0.
  bool unit = false;
  double b0 = 0.0, R1 = 0.0, R3 = 0.0;
};

// Q = theta' (K theta), K theta summed row by row.
double penalty_quadratic(const CureModel &m, const double *theta);
// Terms of theta: ee(nev) = exp(eta) at the events, C(ngrid_used) the
// rectangle rule up to and including each grid point; returns Q.
double spline_terms(const CureModel &m, const double *theta, double *ee, double *C);
// C(ngrid_used): the rectangle rule, exp(Bgrid theta) times the grid step
// summed up to and including each grid point, the first sum being its first
// term.
void grid_sums(const CureModel &m, const double *theta, bool dense, double *C);
// out(n) = exp(M coef) for the n x k matrix M.  With k = 0 the product is +0
// and out is 1.
void exp_linear(const double *M, idx n, idx k, const double *coef, double *out);
// F = 1 - S for S = exp(-H), the promotion-time distribution function.
// Below H = 2^-26 the subtraction cancels (at H < 2^-53 it gives exactly 0,
// and lambda F vanishes however large lambda H is), so F is -expm1(-H)
// there, to full precision; from 2^-26 on 1 - S loses at most a few bits of
// a value of at least 2^-26 and is kept, bit for bit.
constexpr double kSmallHazard = 0x1p-26;
inline double event_cdf(double H, double S) {
  return H < kSmallHazard ? -std::expm1(-H) : 1.0 - S;
}
// One step of L3 = -sum lambda_i F_i: each product subtracted in turn from 0.
inline double cure_add(double L3, double lambda, double F) { return L3 - lambda * F; }
// The same step for a row of case weight w: its term times the weight.
inline double cure_add_weighted(double L3, double lambda, double F, double w) {
  return L3 - (lambda * F) * w;
}
// lambda(n) = exp(X beta); with F given, also L3 over lambda and F.
void longterm_terms(const CureModel &m, const double *beta, double *lambda, const double *F,
                    double *L3);
// L1 = sum over the events of log(lambda_i) status_i.
double longterm_log(const CureModel &m, const double *lambda);
// F(n) = event_cdf(H, S) with S = exp(-H), H_i = C_{gridindex_i} exp(w_i),
// L3 over lambda and F, and returns L2 = sum over the events of log(f_i) status_i, where
// f_i = h_i S_i and h_i = exp(eta_i) exp(w_i).  S(n) is scratch.
double survival_terms(const CureModel &m, const double *C, const double *ew, const double *ee,
                      const double *lambda, double *F, double *S, double *L3);
// The prior of beta and gamma, beta's terms first.
double prior_term(const double *beta, idx nbeta, const double *gamma, idx ngamma,
                  double sd_reg);
// prior + ((L2 + (L1 + L3)) - pen), pen = (Q tau) / 2.
inline double combine(const Terms &t, double tau) {
  const double pen = (t.Q * tau) * 0.5;
  return t.prior + ((t.L2 + (t.L1 + t.L3)) - pen);
}

}  // namespace corvane

#endif  // CORVANE_MODEL_POSTERIOR_H
