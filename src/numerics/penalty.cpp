// Difference penalty of the P-spline and the binomial coefficients behind it.
#include "corvane_internal.h"

namespace corvane {

namespace {
// The largest order whose square fits a 64-bit index.
const idx kMaxOrder = 3037000499;
}  // namespace

// c(d+1) = C(d, 0) .. C(d, d), read off Pascal's triangle built row by row
// from row 1 = (1, 1).  d = 0 gives C(0, 0) = 1; d < 0 writes nothing.
bool coefbin(idx d, double *c) {
  if (d < 0) return true;
  if (d == 0) {
    c[0] = 1.0;
    return true;
  }
  const idx width = d + 1;  // row r occupies places 1 .. r + 1
  Scratch<double> table(d * width);
  if (!table.ok()) return false;
  table[0] = 1.0;
  table[1] = 1.0;
  for (idx r = 1; r <= d - 1; ++r) {
    const double *row = &table[(r - 1) * width];
    double *next = &table[r * width];
    next[0] = 1.0;
    for (idx k = 1; k <= r; ++k) next[k] = row[k - 1] + row[k];
    next[r + 1] = 1.0;
  }
  const double *last = &table[(d - 1) * width];
  for (idx k = 0; k <= d; ++k) c[k] = last[k];
  return true;
}

// K(ncoef, ncoef) = D' D with D the (ncoef - d) x ncoef matrix of d-th order
// differences, rows (1, -C(d,1), C(d,2), ...) shifted along the diagonal.
bool penmat(idx ncoef, idx d, double *K) {
  if (ncoef <= 0) return true;
  // degree + nseg can reach 2^32 - 2, whose square no 64-bit index (and no
  // caller's array) holds: such an order is refused like an allocation that
  // cannot be had, before anything is written.
  if (ncoef > kMaxOrder) return false;
  if (d < 0 || d >= ncoef) {
    // No coefficient row (d < 0) or no difference row (d >= ncoef): every
    // element of D'D is an empty or all-zero sum.  A large order then costs
    // no binomial table of its size.
    for (idx e = 0; e < ncoef * ncoef; ++e) K[e] = 0.0;
    return true;
  }
  Scratch<double> s(d + 1);
  if (!s.ok() || !coefbin(d, s.get())) return false;
  for (idx k = 0; k <= d; ++k) s[k] = (k % 2 == 0 ? 1.0 : -1.0) * s[k];
  const idx nrow = ncoef - d;
  Scratch<double> D(nrow >= 1 ? nrow * ncoef : 0);
  if (!D.ok()) return false;
  for (idx r = 0; r < nrow; ++r) {
    for (idx col = 0; col < ncoef; ++col) D[r + col * nrow] = 0.0;
    for (idx k = 0; k <= d; ++k) D[r + (r + k) * nrow] = s[k];
  }
  matmul(D.get(), true, D.get(), false, ncoef, nrow, ncoef, K);
  return true;
}

}  // namespace corvane

// coefbin_: d, c(d+1) out.
CORVANE_API void coefbin_(const int *d, double *c) {
  if (!corvane::coefbin(*d, c)) corvane::scratch_failure("coefbin_");
}

// penmat_: degree, nseg (only their sum ncoef is used), d, K(ncoef,ncoef) out.
CORVANE_API void penmat_(const int *degree, const int *nseg, const int *d, double *K) {
  const corvane::idx ncoef = static_cast<corvane::idx>(*degree) + *nseg;
  if (!corvane::penmat(ncoef, *d, K)) corvane::scratch_failure("penmat_");
}
