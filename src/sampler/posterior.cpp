// The terms of the cure model's log-posterior (see posterior.h).
#include "sampler/posterior.h"

#include <cmath>

namespace corvane {

bool all_finite(const double *x, idx k) {
  for (idx j = 0; j < k; ++j)
    if (!std::isfinite(x[j])) return false;
  return true;
}

// Stores the nonzero entries row by row: row r occupies positions start[r] to start[r + 1] - 1 of
// col and val. Rows (0, 5, 0) and (2, 0, 3) give start = 0, 1, 3, col = 1, 0, 2 and val = 5, 2, 3.
// False means that an allocation or a fill failed, and out is then incomplete.
bool build_rows(const void *source, RowBlockFn fill, idx nrow, idx ncol, SparseRows &out) {
  out.nrow = nrow > 0 ? nrow : 0;
  out.ncol = ncol > 0 ? ncol : 0;
  if (!out.start.allocate(out.nrow + 1)) return false;
  out.start[0] = 0;
  const idx block_rows = out.nrow < kRowBlock ? out.nrow : kRowBlock;
  Scratch<double> block(block_rows * out.ncol);
  if (!block.ok()) return false;
  // Pass 1 counts the entries of every row, pass 2 stores them.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      const idx nnz = out.start[out.nrow];
      if (!out.col.allocate(nnz) || !out.val.allocate(nnz)) return false;
    }
    for (idx r0 = 0; r0 < out.nrow; r0 += kRowBlock) {
      const idx m = out.nrow - r0 < kRowBlock ? out.nrow - r0 : kRowBlock;
      // Each block is filled once per pass, and fill must give the same values both times: the
      // second pass writes into room sized by the first.
      if (out.ncol > 0 && !fill(source, r0, m, out.ncol, block.get())) return false;
      for (idx r = 0; r < m; ++r) {
        idx p = out.start[r0 + r];
        for (idx j = 0; j < out.ncol; ++j) {
          // The stride is m, the rows in this block, not kRowBlock; the last block may be shorter,
          // and a row source has to pack it the same way.
          const double a = block[r + j * m];
          if (a == 0.0) continue;  // +0 and -0; NaN is kept
          if (pass == 1) {
            out.col[p] = static_cast<int>(j);
            out.val[p] = a;
          }
          ++p;
        }
        // The running count becomes the next row's start, so after the first pass start[nrow] is
        // the total number of entries.
        if (pass == 0) out.start[r0 + r + 1] = p;
      }
    }
  }
  return true;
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
  // Large enough because build_rows asks for at most kRowBlock rows at a time.
  double points[kRowBlock];
  for (idx r = 0; r < m; ++r) points[r] = s.x[s.rows ? s.rows[r0 + r] : r0 + r];
  // The requested column count is not passed on, so ncoef must agree with the number of columns
  // that nseg gives.
  return cubicbsplines(points, m, s.xl, s.xr, s.nseg, block);
}

}  // namespace

// Has to run before the penalty and basis builders, which read the sizes and the event list set
// here. gridindex, X and Z are kept as pointers, so the caller's arrays must outlive the model.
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
    // Grid rows past the largest position in use are never needed: positions 3, 7, 5 on a grid of
    // 100 points leave 7 rows to build.
    if (g > m.ngrid_used) m.ngrid_used = g;
    if (status[i] != 0) ++m.nev;
  }
  if (!m.valid) {
    m.ngrid_used = 0;
    m.nev = 0;
    // An invalid grid is not a failure of the call: m.valid carries it, while false is kept for
    // failed allocations.
    return true;
  }
  if (!m.ev.allocate(m.nev) || !m.ev_status.allocate(m.nev)) return false;
  idx e = 0;
  for (idx i = 0; i < m.n; ++i) {
    if (status[i] == 0) continue;
    // Maps event number to observation: status 0, 1, 0, 1 gives ev = 1, 3. Arrays over events are
    // indexed by e, arrays over observations by ev[e].
    m.ev[e] = i;
    m.ev_status[e] = static_cast<double>(status[i]);
    ++e;
  }
  return true;
}

bool model_penalty(const double *K, CureModel &m) {
  const DenseRows src = {K, m.ncoef, nullptr};
  return build_rows(&src, fill_dense, m.ncoef, m.ncoef, m.K);
}

bool model_bases_dense(const double *Btime, const double *Bgrid, idx ngrid, CureModel &m) {
  // Only the event rows are taken, since the hazard at the observed time enters the likelihood
  // through its log, for events alone.
  const DenseRows bt = {Btime, m.n, m.ev.get()};
  const DenseRows bg = {Bgrid, ngrid, nullptr};
  return build_rows(&bt, fill_dense, m.nev, m.ncoef, m.Btime_ev) &&
         build_rows(&bg, fill_dense, m.ngrid_used, m.ncoef, m.Bgrid);
}

bool model_bases_spline(const double *time, const double *grid, double xl, double xr,
                        idx nseg, CureModel &m) {
  const SplineRows bg = {grid, nullptr, xl, xr, nseg};
  const SplineRows bt = {time, m.ev.get(), xl, xr, nseg};
  return build_rows(&bg, fill_spline, m.ngrid_used, m.ncoef, m.Bgrid) &&
         build_rows(&bt, fill_spline, m.nev, m.ncoef, m.Btime_ev);
}

double penalty_quadratic(const CureModel &m, const double *theta) {
  // The stored rows lack their zeros, yet 0 times Inf or NaN is NaN; the flag tells row_dot that
  // theta holds such a value.
  const bool dense = !all_finite(theta, m.ncoef);
  double Q = 0.0;
  for (idx j = 0; j < m.ncoef; ++j) Q = Q + theta[j] * row_dot(m.K, j, theta, dense);
  return Q;
}

// Fills ee with exp(spline) per event and C with the running rectangle sums per grid point, but
// returns the quadratic penalty, not yet multiplied by tau / 2.
double spline_terms(const CureModel &m, const double *theta, double *ee, double *C) {
  const bool dense = !all_finite(theta, m.ncoef);
  for (idx e = 0; e < m.nev; ++e) ee[e] = std::exp(row_dot(m.Btime_ev, e, theta, dense));
  double sum = 0.0;
  for (idx k = 0; k < m.ngrid_used; ++k) {
    const double g = std::exp(row_dot(m.Bgrid, k, theta, dense)) * m.gridstep;
    sum = k == 0 ? g : sum + g;
    C[k] = sum;
  }
  return penalty_quadratic(m, theta);
}

// acc is working space of n elements. With k = 0 the sums stay 0 and every output is 1, so a model
// without covariates needs no special case.
void exp_linear(const double *M, idx n, idx k, const double *coef, double *acc,
                double *out) {
  // Column by column: element i still sums its products in increasing
  // column order from +0.
  for (idx i = 0; i < n; ++i) acc[i] = 0.0;
  for (idx j = 0; j < k; ++j) {
    const double c = coef[j];
    const double *col = M + j * n;
    for (idx i = 0; i < n; ++i) acc[i] += col[i] * c;
  }
  for (idx i = 0; i < n; ++i) out[i] = std::exp(acc[i]);
}

void longterm_terms(const CureModel &m, const double *beta, double *acc, double *lambda) {
  exp_linear(m.X, m.n, m.nbeta, beta, acc, lambda);
}

double cure_term(const CureModel &m, const double *lambda, const double *F) {
  double L3 = 0.0;
  for (idx i = 0; i < m.n; ++i) L3 = L3 - lambda[i] * F[i];
  return L3;
}

double longterm_log(const CureModel &m, const double *lambda) {
  double L1 = 0.0;
  for (idx e = 0; e < m.nev; ++e) L1 = L1 + std::log(lambda[m.ev[e]]) * m.ev_status[e];
  return L1;
}

double survival_terms(const CureModel &m, const double *C, const double *ew, const double *ee,
                      double *F, double *S) {
  for (idx i = 0; i < m.n; ++i) {
    // Grid positions count from 1, so position 1 reads C[0]. This needs a valid model: a position
    // of 0 would read before the array.
    const double H = C[m.gridindex[i] - 1] * ew[i];
    S[i] = std::exp(-H);
    F[i] = 1.0 - S[i];
  }
  double L2 = 0.0;
  for (idx e = 0; e < m.nev; ++e) {
    const idx i = m.ev[e];
    // Same grouping as h[i] * S in logpost(); another order could change the last bits. ee goes by
    // event, ew and S by observation.
    const double f = (ee[e] * ew[i]) * S[i];
    L2 = L2 + std::log(f) * m.ev_status[e];
  }
  return L2;
}

double prior_term(const double *beta, idx nbeta, const double *gamma, idx ngamma,
                  double sd_reg) {
  const double sd2 = sd_reg * sd_reg;
  // Twice the variance: sd_reg = 10 gives 200, so a coefficient of 2 takes off 4 / 200 = 0.02.
  // Both loops subtract from one running value, beta first, as logpost() does.
  const double divisor = sd2 + sd2;
  double prior = 0.0;
  for (idx j = 0; j < nbeta; ++j) prior = prior - (beta[j] * beta[j]) / divisor;
  for (idx j = 0; j < ngamma; ++j) prior = prior - (gamma[j] * gamma[j]) / divisor;
  return prior;
}

}  // namespace corvane
