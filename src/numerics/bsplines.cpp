// Cubic B-spline basis on equally spaced knots, and the even sequence.
#include <cmath>

#include "corvane_internal.h"

namespace corvane {

namespace {
// The single-precision value nearest to 1e-10, widened to double: basis
// values of smaller magnitude are rounding residues and stored as 0.
const double kResidue = static_cast<double>(1.0e-10f);
}  // namespace

// x(npoints): points; B(npoints, nseg+3): out.  The knots are a running sum
// t(k) = t(k-1) + dx from t(1) = xl - 3 dx, and each value is the fourth
// difference of the truncated cubic, its terms reached only while every
// earlier difference is positive.
bool cubicbsplines(const double *x, idx npoints, double xl, double xr,
                   idx nseg, double *B) {
  const idx ncol = nseg + 3;
  // Nothing to write: no knots are needed either (a large nseg with no
  // points must not cost a knot sequence of that size).
  if (ncol <= 0 || npoints <= 0) return true;
  const idx nknot = nseg + 7;
  Scratch<double> t(nknot);
  if (!t.ok()) return false;
  const double dx = (xr - xl) / static_cast<double>(nseg);
  t[0] = xl - 3.0 * dx;
  for (idx k = 1; k < nknot; ++k) t[k] = t[k - 1] + dx;
  const double q = ((dx * 6.0) * dx) * dx;
  for (idx i = 0; i < npoints; ++i) {
    const double xi = x[i];
    for (idx j = 0; j < ncol; ++j) {
      double s = 0.0;
      const double d0 = xi - t[j];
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
      const double v = s / q;
      B[i + j * npoints] = std::fabs(v) < kResidue ? 0.0 : v;
    }
  }
  return true;
}

}  // namespace corvane

CORVANE_API void cubicbsplines_(const double *x, const int *npoints, const double *xl,
                                const double *xr, const int *nseg, double *B) {
  if (!corvane::cubicbsplines(x, *npoints, *xl, *xr, *nseg, B))
    corvane::scratch_failure("cubicbsplines_");
}

// seq_: xseq(max(npoints, 1)).  xseq(1) = from is always written; then a
// running sum with the step (to - from) / (npoints - 1), formed once.
CORVANE_API void seq_(const double *from, const double *to, const int *npoints,
                      double *xseq) {
  const corvane::idx count = *npoints;
  xseq[0] = *from;
  const double h = (*to - *from) / static_cast<double>(count - 1);
  for (corvane::idx k = 1; k < count; ++k) xseq[k] = xseq[k - 1] + h;
}
