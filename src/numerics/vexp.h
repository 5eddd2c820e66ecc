// vexp.h -- exp over arrays, four or eight elements at a time where the
// processor and the C library allow it (CorvaneExt's fast engine).
//
// The vector kernels are glibc's libmvec (_ZGVeN8v_exp for AVX-512,
// _ZGVdN4v_exp for AVX2), which the build links where the toolchain has it
// (configure, CORVANE_MVEC).  Their results lie within an ulp or two of
// std::exp's and are not always the same bits; an element whose argument
// lies outside a range the caller gives (NaN included) takes std::exp
// instead, so that zeros, subnormals, infinities and NaNs, and any values
// whose later use would magnify an ulp, are std::exp's to the last bit.
//
// The kernel is chosen from the processor alone (__builtin_cpu_supports),
// never from the thread count, at most the one the environment variable
// CORVANE_SIMD allows: "none" (std::exp throughout), "avx2" or "avx512";
// unset or any other value allows all.  A kernel gives every element the
// same value wherever in an array it stands, except the last count % width
// elements of a call, which take std::exp.
#ifndef CORVANE_NUMERICS_VEXP_H
#define CORVANE_NUMERICS_VEXP_H

#include "corvane_internal.h"

namespace corvane {

// The widest kernel this process may use: 8 (AVX-512), 4 (AVX2) or 1
// (std::exp).  Reads CORVANE_SIMD at each call.
int vexp_width();

// x[i] = exp(x[i]) for 0 <= i < count with the kernel of `width` (a value of
// vexp_width()); std::exp for each x[i] outside [lo, hi].
void vexp(int width, double *x, idx count, double lo, double hi);

}  // namespace corvane

#endif  // CORVANE_NUMERICS_VEXP_H
