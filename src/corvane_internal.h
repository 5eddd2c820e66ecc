// corvane_internal.h -- prototypes and helpers shared by every source file
// of the library.  Nothing declared here is exported: the build hides every
// symbol but the 22 routines of corvane.h.
#ifndef CORVANE_INTERNAL_H
#define CORVANE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane.h"

// Marks the definition of one of the 22 exported routines.
#define CORVANE_API extern "C" __attribute__((visibility("default")))

namespace corvane {

using idx = std::int64_t;  // all index arithmetic is 64-bit

// Scratch<T>: a heap block owned by the current frame and released when the
// frame ends, on every path.  A failed allocation leaves ok() false; the
// routine then returns its failure to the exported entry point, which raises
// the host's error only after every scratch block of the call is gone.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(idx count) { allocate(count); }
  ~Scratch() { std::free(ptr_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  // (Re)allocates count elements; count <= 0 gives an empty, valid block.
  bool allocate(idx count) {
    std::free(ptr_);
    ptr_ = nullptr;
    ok_ = true;
    if (count <= 0) return true;
    if (static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T)) {
      ok_ = false;
      return false;
    }
    ptr_ = static_cast<T *>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)));
    ok_ = ptr_ != nullptr;
    return ok_;
  }
  bool ok() const { return ok_; }
  T *get() { return ptr_; }
  const T *get() const { return ptr_; }
  T &operator[](idx i) { return ptr_[i]; }
  const T &operator[](idx i) const { return ptr_[i]; }

 private:
  T *ptr_ = nullptr;
  bool ok_ = true;
};

// Raises the host's error "Corvane: cannot allocate scratch memory in
// <routine>".  Called only from an exported entry point whose frame owns no
// memory, after the failed computation has returned.
[[noreturn]] void scratch_failure(const char *routine);

// ---- numerics -----------------------------------------------------------

// matmul: C(r,c) = op(A)(r,k) * op(B)(k,c).  op(A) is A as stored (r x k)
// or, with transA, the transposed view of a stored k x r matrix; likewise B.
// Every element is summed from +0 in increasing inner index, each product
// rounded before it is added.  k <= 0 gives an all-zero C.
void matmul(const double *A, bool transA, const double *B, bool transB, idx r,
            idx k, idx c, double *C);

// The numerical routines behind the exported entry points; each returns
// false only when its scratch memory could not be obtained.
bool cubicbsplines(const double *x, idx npoints, double xl, double xr,
                   idx nseg, double *B);
bool coefbin(idx d, double *c);
bool penmat(idx ncoef, idx d, double *K);
void cholesky(double *L, int m, const double *A);
bool covariance(idx nvar, idx nsamp, const double *Y, double *V);

// ---- sampler ------------------------------------------------------------

// The library's own uniform generator: next uniform in [0, 1 - 2^-53].
double next_uniform();
// Load-time and unload-time handling of the generator and its lock.
void uniform_init();
void uniform_release();

// Full evaluation of the log-posterior.  Returns false only when scratch
// memory could not be obtained; *value is then unspecified.
bool logpost(idx n, const int *status, idx ncoef, const double *theta,
             const double *Btime, const double *Bgrid, idx ngrid,
             double gridstep, const int *gridindex, const double *K,
             double tau, const double *X, const double *beta, idx nbeta,
             const double *Z, const double *gamma, idx ngamma, double sd_reg,
             double *value);

// One Metropolis decision with adaptation (never fails).
void mhstep(idx nblock, double *current, double *lp_current,
            const double *proposal, double lp_proposal, int iter, int nadapt,
            double gain, double *propscale, double target_rate,
            int *accepted);

}  // namespace corvane

#endif  // CORVANE_INTERNAL_H
