// CorvaneExt: the second library of the package, holding the extended
// sampler and its log-posterior.  Its two routines are registered with R
// and called through .Call; the library exports nothing else
// (ext/exports.map keeps only R_init_CorvaneExt visible).
//
// An entry point checks the types and lengths of its arguments, allocates
// its R results and looks up Corvane's mhstep_ before any C++ working state
// exists: an R error raised there unwinds no frame that owns memory.  The
// computation itself returns a status; scratch failures and interrupts are
// reported to R only after every scratch block of the call is released.
#include <R.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "ext/sampler.h"

namespace corvane {

// The shared numerical code reports a failed allocation through this
// function; this library's own entry points never call it.
void scratch_failure(const char *routine) {
  Rf_error("Corvane: cannot allocate scratch memory in %s", routine);
}

}  // namespace corvane

namespace {

using corvane::idx;

struct Args {
  SEXP *v;
  int pos = 0;
};

const char *const kNames[] = {
    "nseg",   "n",          "time",    "status",      "X",           "Z",
    "nbeta",  "ngamma",     "xl",      "xr",          "ngrid",       "grid",
    "gridindex", "gridstep", "niter",  "nadapt",      "nu",          "delta0",
    "a_delta", "b_delta",   "scale_theta", "scale_beta", "scale_gamma", "theta0",
    "beta0",  "gamma0",     "sd_reg",  "target",      "Sigma",       "tau0",
    "K",      "entryindex", "leftindex", "bhazard"};

void need_type(SEXP x, SEXPTYPE type, const char *name) {
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("CorvaneExt: `%s` must be of type %s", name, Rf_type2char(type));
}

void need_length(SEXP x, idx length, const char *name) {
  if (static_cast<idx>(XLENGTH(x)) < length)
    Rf_error("CorvaneExt: `%s` has %lld elements, %lld needed", name,
             static_cast<long long>(XLENGTH(x)), static_cast<long long>(length));
}

int int_scalar(SEXP x, const char *name) {
  need_type(x, INTSXP, name);
  need_length(x, 1, name);
  return INTEGER(x)[0];
}

double real_scalar(SEXP x, const char *name) {
  need_type(x, REALSXP, name);
  need_length(x, 1, name);
  return REAL(x)[0];
}

const double *reals(SEXP x, idx length, const char *name) {
  need_type(x, REALSXP, name);
  need_length(x, length, name);
  return REAL(x);
}

const int *ints(SEXP x, idx length, const char *name) {
  need_type(x, INTSXP, name);
  need_length(x, length, name);
  return INTEGER(x);
}

idx nonneg(int v) { return v > 0 ? v : 0; }

// The 34 inputs, checked; a zero-length extension vector means "not given".
corvane::ext::RunInputs read_inputs(SEXP *a) {
  corvane::ext::RunInputs in;
  in.nseg = int_scalar(a[0], kNames[0]);
  if (in.nseg < -1) Rf_error("CorvaneExt: `nseg` must be at least -1");
  in.n = int_scalar(a[1], kNames[1]);
  const idx n = nonneg(static_cast<int>(in.n));
  const idx ncoef = in.nseg + 3;
  in.nbeta = int_scalar(a[6], kNames[6]);
  in.ngamma = int_scalar(a[7], kNames[7]);
  in.ngrid = int_scalar(a[10], kNames[10]);
  in.time = reals(a[2], n, kNames[2]);
  in.status = ints(a[3], n, kNames[3]);
  in.X = reals(a[4], n * nonneg(static_cast<int>(in.nbeta)), kNames[4]);
  in.Z = reals(a[5], n * nonneg(static_cast<int>(in.ngamma)), kNames[5]);
  in.xl = real_scalar(a[8], kNames[8]);
  in.xr = real_scalar(a[9], kNames[9]);
  in.grid = reals(a[11], nonneg(static_cast<int>(in.ngrid)), kNames[11]);
  in.gridindex = ints(a[12], n, kNames[12]);
  in.gridstep = real_scalar(a[13], kNames[13]);
  in.niter = int_scalar(a[14], kNames[14]);
  in.nadapt = int_scalar(a[15], kNames[15]);
  in.nu = real_scalar(a[16], kNames[16]);
  in.delta0 = real_scalar(a[17], kNames[17]);
  in.a_delta = real_scalar(a[18], kNames[18]);
  in.b_delta = real_scalar(a[19], kNames[19]);
  in.scale_theta = real_scalar(a[20], kNames[20]);
  in.scale_beta = real_scalar(a[21], kNames[21]);
  in.scale_gamma = real_scalar(a[22], kNames[22]);
  in.theta0 = reals(a[23], ncoef, kNames[23]);
  in.beta0 = reals(a[24], nonneg(static_cast<int>(in.nbeta)), kNames[24]);
  in.gamma0 = reals(a[25], nonneg(static_cast<int>(in.ngamma)), kNames[25]);
  in.sd_reg = real_scalar(a[26], kNames[26]);
  in.target = reals(a[27], 3, kNames[27]);
  in.Sigma = reals(a[28], (ncoef - 1) * (ncoef - 1), kNames[28]);
  in.tau0 = real_scalar(a[29], kNames[29]);
  in.K = reals(a[30], ncoef * ncoef, kNames[30]);
  in.ext.entryindex = XLENGTH(a[31]) == 0 ? nullptr : ints(a[31], n, kNames[31]);
  in.ext.leftindex = XLENGTH(a[32]) == 0 ? nullptr : ints(a[32], n, kNames[32]);
  in.ext.bhazard = XLENGTH(a[33]) == 0 ? nullptr : reals(a[33], n, kNames[33]);
  if (n == 0) in.ext = corvane::ext::ExtInputs();
  return in;
}

SEXP named_list(SEXP *values, const char *const *names, int count) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; ++k) {
    SET_VECTOR_ELT(out, k, values[k]);
    SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" {

// ext_sampler(34 inputs): list(delta, tau, accept, theta, beta, gamma,
// iterations, interrupted).  Chains are allocated for niter iterations;
// after an interrupt only the first `iterations` columns hold draws.
SEXP ext_sampler(SEXP a0, SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6, SEXP a7,
                 SEXP a8, SEXP a9, SEXP a10, SEXP a11, SEXP a12, SEXP a13, SEXP a14,
                 SEXP a15, SEXP a16, SEXP a17, SEXP a18, SEXP a19, SEXP a20, SEXP a21,
                 SEXP a22, SEXP a23, SEXP a24, SEXP a25, SEXP a26, SEXP a27, SEXP a28,
                 SEXP a29, SEXP a30, SEXP a31, SEXP a32, SEXP a33) {
  SEXP a[] = {a0,  a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10, a11,
              a12, a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23,
              a24, a25, a26, a27, a28, a29, a30, a31, a32, a33};
  const corvane::ext::RunInputs in = read_inputs(a);
  if (in.nseg + 3 < 2) Rf_error("CorvaneExt: the sampler needs at least two spline coefficients");
  typedef corvane::ext::MhstepFn Fn;
  Fn *mhstep = reinterpret_cast<Fn *>(R_FindSymbol("mhstep_", "Corvane", nullptr));
  if (mhstep == nullptr) Rf_error("CorvaneExt: mhstep_ not found in the loaded Corvane library");

  const idx niter = in.niter > 0 ? in.niter : 0;
  const idx ncoef = in.nseg + 3, nbeta = nonneg(static_cast<int>(in.nbeta));
  const idx ngamma = nonneg(static_cast<int>(in.ngamma));
  SEXP v[8];
  v[0] = PROTECT(Rf_allocVector(REALSXP, niter + 1));
  v[1] = PROTECT(Rf_allocVector(REALSXP, niter + 1));
  v[2] = PROTECT(Rf_allocMatrix(INTSXP, 3, static_cast<int>(niter)));
  v[3] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ncoef), static_cast<int>(niter)));
  v[4] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(nbeta), static_cast<int>(niter)));
  v[5] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ngamma), static_cast<int>(niter)));
  // Elements past an interrupt stay NA.
  for (int k = 0; k < 6; ++k) {
    if (TYPEOF(v[k]) == INTSXP) {
      for (R_xlen_t e = 0; e < XLENGTH(v[k]); ++e) INTEGER(v[k])[e] = NA_INTEGER;
    } else {
      for (R_xlen_t e = 0; e < XLENGTH(v[k]); ++e) REAL(v[k])[e] = NA_REAL;
    }
  }
  corvane::ext::RunOutputs out = {REAL(v[0]), REAL(v[1]), INTEGER(v[2]),
                                  REAL(v[3]), REAL(v[4]), REAL(v[5])};
  idx done = 0;
  // One bracket of R's generator state for the run, opened only when
  // something is drawn.
  const bool draws = niter >= 1;
  if (draws) GetRNGstate();
  const corvane::ext::RunStatus status = corvane::ext::run(in, mhstep, out, &done);
  if (status == corvane::ext::RunStatus::no_memory)
    Rf_error("CorvaneExt: cannot allocate scratch memory in ext_sampler");
  if (draws) PutRNGstate();
  v[6] = PROTECT(Rf_ScalarInteger(static_cast<int>(done)));
  v[7] = PROTECT(Rf_ScalarLogical(status == corvane::ext::RunStatus::interrupted));
  static const char *const names[] = {"delta", "tau", "accept", "theta",
                                      "beta", "gamma", "iterations", "interrupted"};
  SEXP res = named_list(v, names, 8);
  UNPROTECT(8);
  return res;
}

// ext_logpost(31 model inputs as for ext_sampler, where theta0, beta0,
// gamma0 and tau0 give the state): the log-posterior of that state.
SEXP ext_logpost(SEXP a0, SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6, SEXP a7,
                 SEXP a8, SEXP a9, SEXP a10, SEXP a11, SEXP a12, SEXP a13, SEXP a14,
                 SEXP a15, SEXP a16, SEXP a17, SEXP a18, SEXP a19, SEXP a20, SEXP a21,
                 SEXP a22, SEXP a23, SEXP a24, SEXP a25, SEXP a26, SEXP a27, SEXP a28,
                 SEXP a29, SEXP a30, SEXP a31, SEXP a32, SEXP a33) {
  SEXP a[] = {a0,  a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10, a11,
              a12, a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23,
              a24, a25, a26, a27, a28, a29, a30, a31, a32, a33};
  const corvane::ext::RunInputs in = read_inputs(a);
  double value = 0.0;
  if (!corvane::ext::logpost(in, in.theta0, in.beta0, in.gamma0, in.tau0, &value))
    Rf_error("CorvaneExt: cannot allocate scratch memory in ext_logpost");
  return Rf_ScalarReal(value);
}

static const R_CallMethodDef kCallMethods[] = {
    {"ext_sampler", reinterpret_cast<DL_FUNC>(&ext_sampler), 34},
    {"ext_logpost", reinterpret_cast<DL_FUNC>(&ext_logpost), 34},
    {nullptr, nullptr, 0}};

__attribute__((visibility("default"))) void R_init_CorvaneExt(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
