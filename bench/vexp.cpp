// exp per element on this machine: glibc's scalar exp, libmvec's AVX2 and
// AVX-512 kernels (the fast engine's numerics/vexp.cpp) and, where
// libsleef-dev is installed (-DWITH_SLEEF -lsleef), SLEEF's 1-ulp AVX2 and
// AVX-512 kernels; 4096 arguments in [-5, 2] (the range of the fast
// engine's terms), the best of 3 rounds of 20000 passes, and how often and
// by how much each kernel differs from the scalar exp.
// Build and run (bench/continuous.R does):
//   g++ -O2 -ffp-contract=off bench/vexp.cpp -o vexp -lmvec [-DWITH_SLEEF -lsleef]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#pragma GCC diagnostic ignored "-Wpsabi"
extern "C" __m512d _ZGVeN8v_exp(__m512d);
extern "C" __m256d _ZGVdN4v_exp(__m256d);
#ifdef WITH_SLEEF
// sleef.h declares its AVX kernels only where the whole file is built for AVX
extern "C" __m256d Sleef_expd4_u10avx2(__m256d);
extern "C" __m512d Sleef_expd8_u10avx512f(__m512d);
#endif

using Kernel = void (*)(const double *, double *, long);

void scalar(const double *x, double *y, long n) {
  for (long i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}
__attribute__((target("avx2"))) void mvec4(const double *x, double *y, long n) {
  for (long i = 0; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, _ZGVdN4v_exp(_mm256_loadu_pd(x + i)));
}
__attribute__((target("avx512f"))) void mvec8(const double *x, double *y, long n) {
  for (long i = 0; i + 8 <= n; i += 8) _mm512_storeu_pd(y + i, _ZGVeN8v_exp(_mm512_loadu_pd(x + i)));
}
#ifdef WITH_SLEEF
__attribute__((target("avx2,fma"))) void sleef4(const double *x, double *y, long n) {
  for (long i = 0; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, Sleef_expd4_u10avx2(_mm256_loadu_pd(x + i)));
}
__attribute__((target("avx512f"))) void sleef8(const double *x, double *y, long n) {
  for (long i = 0; i + 8 <= n; i += 8) _mm512_storeu_pd(y + i, Sleef_expd8_u10avx512f(_mm512_loadu_pd(x + i)));
}
#endif

int main() {
  const long n = 4096;
  std::vector<double> x(n), y(n), ref(n);
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> u(-5, 2);
  for (double &v : x) v = u(g);
  scalar(x.data(), ref.data(), n);
  struct Entry { const char *name; Kernel k; int isa; };  // isa: 0, 4 AVX2, 8 AVX-512F
  std::vector<Entry> ks = {{"glibc exp (scalar)", scalar, 0}, {"libmvec AVX2", mvec4, 4},
                           {"libmvec AVX-512", mvec8, 8}};
#ifdef WITH_SLEEF
  ks.push_back({"SLEEF AVX2 (1 ulp)", sleef4, 4});
  ks.push_back({"SLEEF AVX-512 (1 ulp)", sleef8, 8});
#endif
  __builtin_cpu_init();
  for (const Entry &e : ks) {
    if (e.isa == 4 && !__builtin_cpu_supports("avx2")) continue;
    if (e.isa == 8 && !__builtin_cpu_supports("avx512f")) continue;
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
      const int reps = 20000;
      auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < reps; ++r) {
        e.k(x.data(), y.data(), n);
        asm volatile("" ::"r"(y.data()) : "memory");
      }
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps / n);
    }
    long differ = 0;
    double worst = 0;
    for (long i = 0; i < n; ++i) {
      if (y[i] != ref[i]) ++differ;
      worst = std::max(worst, std::fabs(y[i] - ref[i]) / ref[i]);
    }
    std::printf("| %s | %.2f | %.1f%% | %.2g |\n", e.name, best, 100.0 * differ / n, worst);
  }
  return 0;
}
