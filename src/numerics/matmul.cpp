// matmul: the dense product shared by the library.
//
// C(i, j) = sum over n = 1..k of op(A)(i, n) * op(B)(n, j), each element summed
// from +0 in increasing n, every product rounded before it is added.  No
// blocking and no external BLAS, so the bits of every element are fixed by
// the inner order alone.
#include "corvane_internal.h"

namespace corvane {

void matmul(const double *A, bool transA, const double *B, bool transB, idx r,
            idx k, idx c, double *C) {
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

}  // namespace corvane
