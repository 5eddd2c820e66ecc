// The terms of the cure model's log-posterior (see posterior.h).
#include "model/posterior.h"

#include <cmath>

namespace corvane {

// An empty vector counts as finite, so a model with no coefficients takes the windowed path. The
// negated result is the `dense` flag of the row products: one Inf or NaN is enough to make them
// visit every column.
bool all_finite(const double *x, idx k) {
  for (idx j = 0; j < k; ++j)
    if (!std::isfinite(x[j])) return false;
  return true;
}

// Row i rereads eps[0] to eps[i], so out must not overlap eps. L is column-major: row 2 of a
// finite 4-vector sums L[2], L[2 + m] and L[2 + 2m] only.
void lower_times(const double *L, idx m, const double *eps, double *out) {
  const bool dense = !all_finite(eps, m);
  for (idx i = 0; i < m; ++i) {
    const idx last = dense ? m : i + 1;
    double s = 0.0;
    for (idx n = 0; n < last; ++n) s += L[i + n * m] * eps[n];
    out[i] = s;
  }
}

// The source is read twice, so fill has to give the same values on both passes; the second relies
// on the width and the full-row count found by the first.
bool build_rows(const void *source, RowBlockFn fill, idx nrow, idx ncol, BandRows &out) {
  out.nrow = nrow > 0 ? nrow : 0;
  out.ncol = ncol > 0 ? ncol : 0;
  out.width = 0;
  if (!out.first.allocate(out.nrow)) return false;
  const idx block_rows = out.nrow < kRowBlock ? out.nrow : kRowBlock;
  Scratch<double> block(block_rows * out.ncol);
  if (!block.ok()) return false;
  // Pass 1: the window of every row and the number of full rows; pass 2:
  // the values.
  idx nfull = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // The sizes are known only now. nfull then restarts from 0 and serves as the slot number of
    // the next full row.
    if (pass == 1) {
      if (!out.band.allocate(out.nrow * out.width) || !out.full.allocate(nfull * out.ncol))
        return false;
      nfull = 0;
    }
    for (idx r0 = 0; r0 < out.nrow; r0 += kRowBlock) {
      // The last block may be shorter, and m is also the column stride inside the block: 600 rows
      // come as 256, 256 and 88, the last with stride 88.
      const idx m = out.nrow - r0 < kRowBlock ? out.nrow - r0 : kRowBlock;
      if (out.ncol > 0 && !fill(source, r0, m, out.ncol, block.get())) return false;
      for (idx r = 0; r < m; ++r) {
        idx lo = -1, hi = -1;
        for (idx j = 0; j < out.ncol; ++j) {
          if (block[r + j * m] == 0.0) continue;  // +0 and -0; NaN is kept
          if (lo < 0) lo = j;
          hi = j;
        }
        // Non-zeros in columns 2 and 5 give a span of 4, with the zeros between them counted; a
        // row of zeros has span 0.
        const idx span = lo < 0 ? 0 : hi - lo + 1;
        if (pass == 0) {
          // A row this wide leaves out.width alone, so a single wide row does not widen the
          // storage of all the others.
          if (span > kMaxBand) {
            ++nfull;
          } else if (span > out.width) {
            out.width = span;
          }
          continue;
        }
        const idx row = r0 + r;
        // This picks the same rows as the kMaxBand test of the first pass: every span up to
        // kMaxBand has already been taken into out.width, which itself never exceeds kMaxBand.
        if (span > out.width) {
          // Full rows are numbered -1, -2 and so on, because 0 is a valid first column.
          // row_dot_all recovers the slot as -f - 1.
          out.first[row] = -(nfull + 1);
          double *v = out.full.get() + nfull * out.ncol;
          for (idx j = 0; j < out.ncol; ++j) v[j] = block[r + j * m];
          ++nfull;
        } else {
          idx f = lo < 0 ? 0 : lo;
          // Near the right edge the window moves left to stay inside the matrix. With 10 columns,
          // width 4 and a first non-zero in column 8, it starts at 6 and still covers 8 and 9.
          if (f + out.width > out.ncol) f = out.ncol - out.width;
          out.first[row] = f;
          double *v = out.band.get() + row * out.width;
          for (idx q = 0; q < out.width; ++q) v[q] = block[r + (f + q) * m];
        }
      }
    }
  }
  return true;
}

double row_dot_all(const BandRows &A, idx r, const double *x) {
  const idx f = A.first[r];
  double s = 0.0;
  if (f < 0) {
    const double *v = A.full.get() + (-f - 1) * A.ncol;
    for (idx j = 0; j < A.ncol; ++j) s += v[j] * x[j];
    return s;
  }
  const double *v = A.band.get() + r * A.width;
  for (idx j = 0; j < A.ncol; ++j) {
    // The zero is multiplied rather than skipped, so that an infinite or NaN x[j] outside the
    // window still turns the sum into NaN.
    const double a = j >= f && j < f + A.width ? v[j - f] : 0.0;
    s += a * x[j];
  }
  return s;
}

namespace {

// Row sources.
struct DenseRows {
  const double *A;  // lda x ncol, column-major
  idx lda;
  const idx *rows;  // selected rows, or nullptr for 0, 1, ...
};

bool fill_dense(const void *source, idx r0, idx m, idx ncol, double *block) {
  const DenseRows &s = *static_cast<const DenseRows *>(source);
  for (idx j = 0; j < ncol; ++j)
    for (idx r = 0; r < m; ++r) {
      const idx row = s.rows ? s.rows[r0 + r] : r0 + r;
      block[r + j * m] = s.A[row + j * s.lda];
    }
  return true;
}

struct SplineRows {
  const double *x;
  const idx *rows;  // selected points, or nullptr for 0, 1, ...
  double xl, xr;
  idx nseg;
};

// The basis of each point depends on that point and the knots alone, so a
// block of points gives the rows of the whole matrix.
bool fill_spline(const void *source, idx r0, idx m, idx, double *block) {
  const SplineRows &s = *static_cast<const SplineRows *>(source);
  // Large enough because build_rows never asks for more than kRowBlock rows at once.
  double points[kRowBlock];
  for (idx r = 0; r < m; ++r) points[r] = s.x[s.rows ? s.rows[r0 + r] : r0 + r];
  return cubicbsplines(points, m, s.xl, s.xr, s.nseg, block);
}

}  // namespace

// An invalid grid is not a failure: the result is true with m.valid false, and false means only
// that memory ran out. gridindex, X and Z are kept as pointers, so the caller's arrays must
// outlive m.
bool model_frame(idx n, const int *status, idx ncoef, idx ngrid, double gridstep,
                 const int *gridindex, const double *X, idx nbeta, const double *Z,
                 idx ngamma, double sd_reg, CureModel &m) {
  m.n = n > 0 ? n : 0;
  m.ncoef = ncoef > 0 ? ncoef : 0;
  m.nbeta = nbeta > 0 ? nbeta : 0;
  m.ngamma = ngamma > 0 ? ngamma : 0;
  m.gridstep = gridstep;
  m.sd_reg = sd_reg;
  m.gridindex = gridindex;
  m.X = X;
  m.Z = Z;
  m.valid = ngrid >= 1;
  m.ngrid_used = 0;
  m.nev = 0;
  for (idx i = 0; m.valid && i < m.n; ++i) {
    const idx g = gridindex[i];
    if (g < 1 || g > ngrid) m.valid = false;
    // Positions 3, 7 and 5 on a grid of 100 points leave ngrid_used at 7, and later grid work
    // stops there.
    if (g > m.ngrid_used) m.ngrid_used = g;
    if (status[i] != 0) ++m.nev;
  }
  if (!m.valid) {
    m.ngrid_used = 0;
    m.nev = 0;
    return true;
  }
  if (!m.ev.allocate(m.nev) || !m.ev_status.allocate(m.nev)) return false;
  idx e = 0;
  for (idx i = 0; i < m.n; ++i) {
    if (status[i] == 0) continue;
    m.ev[e] = i;
    // The status is a factor, not a flag: a status of 2 counts the event's log terms twice.
    m.ev_status[e] = static_cast<double>(status[i]);
    ++e;
  }
  return true;
}

// ev_status is scaled in place, so a second call on the same frame would apply weights twice. A
// status of 1 with weight 3 becomes 3.
void model_weights(const double *w, CureModel &m) {
  m.weight = w;
  if (w == nullptr) return;
  for (idx e = 0; e < m.nev; ++e) m.ev_status[e] = m.ev_status[e] * w[m.ev[e]];
}

bool model_penalty(const double *K, CureModel &m) {
  const DenseRows src = {K, m.ncoef, nullptr};
  return build_rows(&src, fill_dense, m.ncoef, m.ncoef, m.K);
}

// Needs the event list and ngrid_used from model_frame. The stride of Bgrid stays ngrid although
// only its first ngrid_used rows are copied.
bool model_bases_dense(const double *Btime, const double *Bgrid, idx ngrid, CureModel &m) {
  const DenseRows bt = {Btime, m.n, m.ev.get()};
  const DenseRows bg = {Bgrid, ngrid, nullptr};
  return build_rows(&bt, fill_dense, m.nev, m.ncoef, m.Btime_ev) &&
         build_rows(&bg, fill_dense, m.ngrid_used, m.ncoef, m.Bgrid);
}

bool spline_rows(const double *x, const idx *rows, idx nrow, double xl, double xr,
                 idx nseg, idx ncoef, BandRows &out) {
  const SplineRows src = {x, rows, xl, xr, nseg};
  return build_rows(&src, fill_spline, nrow, ncoef, out);
}

bool model_bases_spline(const double *time, const double *grid, double xl, double xr,
                        idx nseg, CureModel &m) {
  const SplineRows bg = {grid, nullptr, xl, xr, nseg};
  const SplineRows bt = {time, m.ev.get(), xl, xr, nseg};
  return build_rows(&bg, fill_spline, m.ngrid_used, m.ncoef, m.Bgrid) &&
         build_rows(&bt, fill_spline, m.nev, m.ncoef, m.Btime_ev);
}

double penalty_quadratic(const CureModel &m, const double *theta) {
  const bool dense = !all_finite(theta, m.ncoef);
  double Q = 0.0;
  for (idx j = 0; j < m.ncoef; ++j) Q = Q + theta[j] * row_dot(m.K, j, theta, dense);
  return Q;
}

void rows_times(const BandRows &A, const double *x, bool dense, double *out) {
  if (dense || A.width != 4) {
    for (idx r = 0; r < A.nrow; ++r) out[r] = row_dot(A, r, x, dense);
    return;
  }
  const idx *first = A.first.get();
  const double *v = A.band.get();
  // v advances past full rows too, since the band array reserves width entries for every row.
  for (idx r = 0; r < A.nrow; ++r, v += 4) {
    if (first[r] < 0) {
      out[r] = row_dot_all(A, r, x);
      continue;
    }
    const double *y = x + first[r];
    double s = 0.0;
    s += v[0] * y[0];
    s += v[1] * y[1];
    s += v[2] * y[2];
    s += v[3] * y[3];
    out[r] = s;
  }
}

double spline_terms(const CureModel &m, const double *theta, double *ee, double *C) {
  // The products first, into the outputs, then their exponentials: the
  // exp calls of one loop do not wait for one another.
  const bool dense = !all_finite(theta, m.ncoef);
  rows_times(m.Btime_ev, theta, dense, ee);
  for (idx e = 0; e < m.nev; ++e) ee[e] = std::exp(ee[e]);
  grid_sums(m, theta, dense, C);
  return penalty_quadratic(m, theta);
}

void grid_sums(const CureModel &m, const double *theta, bool dense, double *C) {
  rows_times(m.Bgrid, theta, dense, C);
  double sum = 0.0;
  for (idx k = 0; k < m.ngrid_used; ++k) {
    // C[k] still holds the linear product here and is overwritten by the running sum just after.
    // With theta all zero and a step of 0.5, C becomes 0.5, 1.0, 1.5.
    const double g = std::exp(C[k]) * m.gridstep;
    sum = k == 0 ? g : sum + g;
    C[k] = sum;
  }
}

void exp_linear(const double *M, idx n, idx k, const double *coef, double *out) {
  for (idx i = 0; i < n; ++i) out[i] = std::exp(linear_row(M, n, k, coef, i));
}

// Without F, L3 is not written and may be null; survival_terms can then form it once F exists.
// With F given, L3 must point to a value.
void longterm_terms(const CureModel &m, const double *beta, double *lambda, const double *F,
                    double *L3) {
  if (F == nullptr) {
    exp_linear(m.X, m.n, m.nbeta, beta, lambda);
    return;
  }
  double l3 = 0.0;
  for (idx i = 0; i < m.n; ++i) {
    lambda[i] = std::exp(linear_row(m.X, m.n, m.nbeta, beta, i));
    l3 = cure_add(l3, lambda[i], F[i]);
  }
  *L3 = l3;
}

double longterm_log(const CureModel &m, const double *lambda) {
  double L1 = 0.0;
  for (idx e = 0; e < m.nev; ++e) L1 = L1 + std::log(lambda[m.ev[e]]) * m.ev_status[e];
  return L1;
}

// lambda must already belong to the current beta. The first loop fills S for all observations, and
// the event loop then reads it.
double survival_terms(const CureModel &m, const double *C, const double *ew, const double *ee,
                      const double *lambda, double *F, double *S, double *L3) {
  double l3 = 0.0;
  for (idx i = 0; i < m.n; ++i) {
    // Grid positions count from 1, so position 1 reads C[0], the first rectangle.
    const double H = C[m.gridindex[i] - 1] * ew[i];
    S[i] = std::exp(-H);
    F[i] = event_cdf(H, S[i]);
    l3 = cure_add(l3, lambda[i], F[i]);
  }
  *L3 = l3;
  double L2 = 0.0;
  for (idx e = 0; e < m.nev; ++e) {
    const idx i = m.ev[e];
    // ee is indexed by event, ew and S by observation; m.ev links the two.
    const double f = (ee[e] * ew[i]) * S[i];
    L2 = L2 + std::log(f) * m.ev_status[e];
  }
  return L2;
}

double prior_term(const double *beta, idx nbeta, const double *gamma, idx ngamma,
                  double sd_reg) {
  const double sd2 = sd_reg * sd_reg;
  // With sd_reg = 2 the divisor is 8, so a coefficient of 4 lowers the prior by 2. The normalising
  // constant of the density is left out.
  const double divisor = sd2 + sd2;
  double prior = 0.0;
  for (idx j = 0; j < nbeta; ++j) prior = prior - (beta[j] * beta[j]) / divisor;
  for (idx j = 0; j < ngamma; ++j) prior = prior - (gamma[j] * gamma[j]) / divisor;
  return prior;
}

}  // namespace corvane
