// exp over arrays (see vexp.h).
#include "numerics/vexp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(CORVANE_MVEC) && defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_VEXP_KERNELS 1
#include <immintrin.h>
// The vector types are passed in registers the caller's target attribute
// enables; the declarations alone draw GCC's note on that ABI.
#pragma GCC diagnostic ignored "-Wpsabi"
extern "C" __m512d _ZGVeN8v_exp(__m512d);
extern "C" __m256d _ZGVdN4v_exp(__m256d);
#endif

namespace corvane {

namespace {

void exp_scalar(double *x, idx count) {
  for (idx i = 0; i < count; ++i) x[i] = std::exp(x[i]);
}

#ifdef CORVANE_VEXP_KERNELS

// The target attribute enables AVX-512 for this function alone, so it may run only where
// vexp_width() returned 8; elsewhere its instructions would be illegal.
__attribute__((target("avx512f"))) void exp8(double *x, idx count, double lo, double hi) {
  const __m512d vlo = _mm512_set1_pd(lo), vhi = _mm512_set1_pd(hi);
  idx i = 0;
  // With count = 19 the loop handles i = 0 and 8, then leaves i = 16 and three elements to
  // exp_scalar.
  for (; i + 8 <= count; i += 8) {
    const __m512d a = _mm512_loadu_pd(x + i);
    // ordered comparisons: NaN is outside
    const __mmask8 in = _mm512_cmp_pd_mask(a, vlo, _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(a, vhi, _CMP_LE_OQ);
    if (in == 0xFF) {
      _mm512_storeu_pd(x + i, _ZGVeN8v_exp(a));
      continue;
    }
    // The store below overwrites x, so the arguments are kept for the lanes to redo. If only lane
    // 2 is out of range, in is 0xFB and just x[i + 2] is replaced.
    double arg[8];
    _mm512_storeu_pd(arg, a);
    _mm512_storeu_pd(x + i, _ZGVeN8v_exp(a));
    for (int l = 0; l < 8; ++l)
      if (!(in & (1u << l))) x[i + l] = std::exp(arg[l]);
  }
  exp_scalar(x + i, count - i);
}

__attribute__((target("avx2"))) void exp4(double *x, idx count, double lo, double hi) {
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  idx i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d a = _mm256_loadu_pd(x + i);
    // Each comparison fills a lane with ones or zeros and movemask collects the sign bits, lane 0
    // lowest, so 0xF means that all four are in range.
    const int in = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(a, vlo, _CMP_GE_OQ),
                                                    _mm256_cmp_pd(a, vhi, _CMP_LE_OQ)));
    if (in == 0xF) {
      _mm256_storeu_pd(x + i, _ZGVdN4v_exp(a));
      continue;
    }
    double arg[4];
    _mm256_storeu_pd(arg, a);
    _mm256_storeu_pd(x + i, _ZGVdN4v_exp(a));
    for (int l = 0; l < 4; ++l)
      if (!(in & (1 << l))) x[i + l] = std::exp(arg[l]);
  }
  exp_scalar(x + i, count - i);
}

#endif

}  // namespace

int vexp_width() {
#ifdef CORVANE_VEXP_KERNELS
  // The cap only lowers the choice: "avx2" on an AVX-512 processor skips the first test below and
  // gives 4, while without AVX2 it gives 1.
  int cap = 8;
  const char *v = std::getenv("CORVANE_SIMD");
  if (v != nullptr) {
    if (std::strcmp(v, "none") == 0) cap = 1;
    if (std::strcmp(v, "avx2") == 0) cap = 4;
  }
  __builtin_cpu_init();
  if (cap >= 8 && __builtin_cpu_supports("avx512f")) return 8;
  if (cap >= 4 && __builtin_cpu_supports("avx2")) return 4;
#endif
  return 1;
}

void vexp(int width, double *x, idx count, double lo, double hi) {
#ifdef CORVANE_VEXP_KERNELS
  // The width is not checked against the processor here; any value but 8 or 4 takes the scalar
  // loop.
  if (width == 8) return exp8(x, count, lo, hi);
  if (width == 4) return exp4(x, count, lo, hi);
#else
  (void)lo;
  (void)hi;
#endif
  (void)width;
  exp_scalar(x, count);
}

}  // namespace corvane
