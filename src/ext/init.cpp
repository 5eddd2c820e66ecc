// CorvaneExt: the second library of the package.  It runs the sampler
// (sampler/sampler.h) on the extended likelihood (delayed entry, interval
// censoring, background hazard; model/likelihood.h), evaluates the
// log-posterior of a state of any kind of data, advances Corvane's
// uniform stream, and finds the distinct rows of data for the grouped
// engine.  Its routines are registered with R and called
// through .Call; the library exports nothing else (ext/exports.map keeps
// only R_init_CorvaneExt visible).
//
// The Metropolis decisions of a run are made by Corvane's own exported
// mhstep_, looked up by name in the loaded Corvane library, so that every
// acceptance uniform of the package comes from Corvane's one stream, one
// per decision, three per iteration.  With no entry times, intervals or
// background rates the chains are those of promtimerightcensoring_ for the
// same inputs and the same state of both streams, to the last bit.
//
// Between iterations, every few milliseconds of work, a run saves R's
// generator state, lets R check for a user interrupt inside R_ToplevelExec
// (which catches the interrupt's jump before it reaches any frame of this
// library) and loads the state again.  An interrupted run stops there and
// reports the iterations it completed.
//
// An entry point reads its one argument, a named list, checks the type and
// length of every element it uses, allocates its R results and looks up
// mhstep_ before any C++ working state exists: an R error raised there
// unwinds no frame that owns memory.  The computation itself returns a
// status; scratch failures and interrupts are reported to R only after
// every scratch block of the call is released.
#include <R.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <cmath>
#include <cstring>

#include "model/likelihood.h"
#include "sampler/sampler.h"
#include "sampler/workers.h"

namespace corvane {

// The shared numerical code reports a failed allocation through this
// function; this library's own entry points never call it.
void scratch_failure(const char *routine) {
  Rf_error("Corvane: cannot allocate scratch memory in %s", routine);
}

}  // namespace corvane

namespace {

using corvane::idx;

// Corvane's exported Metropolis step.
typedef void MhstepFn(const int *nblock, double *current, double *lp_current,
                      const double *proposal, const double *lp_proposal, const int *iter,
                      const int *nadapt, const double *gain, double *propscale,
                      const double *target_rate, int *accepted);

MhstepFn *find_mhstep() {
  MhstepFn *f = reinterpret_cast<MhstepFn *>(R_FindSymbol("mhstep_", "Corvane", nullptr));
  if (f == nullptr) Rf_error("CorvaneExt: mhstep_ not found in the loaded Corvane library");
  return f;
}

void pause_point(void *) {
  PutRNGstate();
  R_CheckUserInterrupt();
  GetRNGstate();
}

// The hooks of this library's runs: Corvane's mhstep_, and a pause for
// interrupts.
struct ExtHooks {
  MhstepFn *mhstep;
  static constexpr bool kPauses = true;
  void decide(idx nblock, double *current, double *lp_current, const double *proposal,
              double lp_proposal, int iter, int nadapt, double gain, double *propscale,
              double target_rate, int *accepted) {
    const int nb = static_cast<int>(nblock);
    mhstep(&nb, current, lp_current, proposal, &lp_proposal, &iter, &nadapt, &gain, propscale,
           &target_rate, accepted);
  }
  bool resume() { return R_ToplevelExec(pause_point, nullptr) != FALSE; }
};

using ExtSampler = corvane::Sampler<corvane::Extended, ExtHooks>;

// ---- the argument list ------------------------------------------------------

// The element `name` of the list, R_NilValue when there is none.
SEXP element(SEXP args, const char *name) {
  SEXP names = Rf_getAttrib(args, R_NamesSymbol);
  const R_xlen_t len = XLENGTH(args);
  for (R_xlen_t k = 0; k < len; ++k)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(args, k);
  return R_NilValue;
}

SEXP required(SEXP args, const char *name) {
  SEXP x = element(args, name);
  if (x == R_NilValue) Rf_error("CorvaneExt: `%s` is missing", name);
  return x;
}

void need_list(SEXP args) {
  if (TYPEOF(args) != VECSXP || TYPEOF(Rf_getAttrib(args, R_NamesSymbol)) != STRSXP)
    Rf_error("CorvaneExt: the arguments must be a named list");
}

void need_type(SEXP x, SEXPTYPE type, const char *name) {
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("CorvaneExt: `%s` must be of type %s", name, Rf_type2char(type));
}

void need_length(SEXP x, idx length, const char *name) {
  if (static_cast<idx>(XLENGTH(x)) < length)
    Rf_error("CorvaneExt: `%s` has %lld elements, %lld needed", name,
             static_cast<long long>(XLENGTH(x)), static_cast<long long>(length));
}

int int_scalar(SEXP args, const char *name) {
  SEXP x = required(args, name);
  need_type(x, INTSXP, name);
  need_length(x, 1, name);
  return INTEGER(x)[0];
}

double real_scalar(SEXP args, const char *name) {
  SEXP x = required(args, name);
  need_type(x, REALSXP, name);
  need_length(x, 1, name);
  return REAL(x)[0];
}

const double *reals(SEXP args, const char *name, idx length) {
  SEXP x = required(args, name);
  need_type(x, REALSXP, name);
  need_length(x, length, name);
  return REAL(x);
}

const int *ints(SEXP args, const char *name, idx length) {
  SEXP x = required(args, name);
  need_type(x, INTSXP, name);
  need_length(x, length, name);
  return INTEGER(x);
}

// An extension input: absent, NULL or of length 0 means "not given".
bool given(SEXP args, const char *name) {
  SEXP x = element(args, name);
  return x != R_NilValue && XLENGTH(x) > 0;
}

idx nonneg(int v) { return v > 0 ? v : 0; }

struct Inputs {
  corvane::ModelData d{};
  corvane::Hyper h{};
  corvane::Tuning tu{};
  corvane::ext::ExtInputs ext;
  int threads = 1;
  bool grouped = false;  // engine = "grouped"
  bool fast = false;     // engine = "fast"
};

// The elements every entry point reads: the data (nseg, n, time, status, X,
// Z, nbeta, ngamma, xl, xr, ngrid, grid, gridindex, gridstep, K, sd_reg),
// the extension inputs (entryindex, leftindex, bhazard, each optional), the
// state (theta0, beta0, gamma0, tau0), the thread count (threads,
// optional, 1 to kMaxThreads; 1 when not given) and the engine (engine,
// optional: "exact", the default, sums over the observations in their
// order; "grouped" forms counted sums over the levels where the data allow,
// see count_cells in model/levels.h; "fast" the terms of right-censored
// rows without levels and sums in fixed blocks, model/fastrows.h) and,
// with engine "grouped" and no
// extension input, the row weights of collapsed data (weights, optional,
// n positive finite values).
void read_model(SEXP args, Inputs &in) {
  need_list(args);
  const int nseg = int_scalar(args, "nseg");
  if (nseg < -1) Rf_error("CorvaneExt: `nseg` must be at least -1");
  const idx n = nonneg(int_scalar(args, "n"));
  const idx ncoef = static_cast<idx>(nseg) + 3;
  const idx nbeta = nonneg(int_scalar(args, "nbeta"));
  const idx ngamma = nonneg(int_scalar(args, "ngamma"));
  const int ngrid = int_scalar(args, "ngrid");
  corvane::ModelData &d = in.d;
  d.n = n;
  d.nbeta = nbeta;
  d.ngamma = ngamma;
  d.ncoef = ncoef;
  d.ngrid = ngrid;
  d.nseg = nseg;
  d.time = reals(args, "time", n);
  d.status = ints(args, "status", n);
  d.X = reals(args, "X", n * nbeta);
  d.Z = reals(args, "Z", n * ngamma);
  d.xl = real_scalar(args, "xl");
  d.xr = real_scalar(args, "xr");
  d.grid = reals(args, "grid", nonneg(ngrid));
  d.gridindex = ints(args, "gridindex", n);
  d.gridstep = real_scalar(args, "gridstep");
  d.sd_reg = real_scalar(args, "sd_reg");
  d.K = reals(args, "K", ncoef * ncoef);
  in.tu.theta0 = reals(args, "theta0", ncoef);
  in.tu.beta0 = reals(args, "beta0", nbeta);
  in.tu.gamma0 = reals(args, "gamma0", ngamma);
  in.tu.tau0 = real_scalar(args, "tau0");
  if (n > 0) {
    if (given(args, "entryindex")) in.ext.entryindex = ints(args, "entryindex", n);
    if (given(args, "leftindex")) in.ext.leftindex = ints(args, "leftindex", n);
    if (given(args, "bhazard")) in.ext.bhazard = reals(args, "bhazard", n);
  }
  SEXP engine = element(args, "engine");
  if (engine != R_NilValue) {
    if (TYPEOF(engine) != STRSXP || XLENGTH(engine) != 1 || STRING_ELT(engine, 0) == NA_STRING)
      Rf_error("CorvaneExt: `engine` must be \"exact\", \"grouped\" or \"fast\"");
    const char *e = CHAR(STRING_ELT(engine, 0));
    if (std::strcmp(e, "grouped") == 0)
      in.grouped = true;
    else if (std::strcmp(e, "fast") == 0)
      in.fast = true;
    else if (std::strcmp(e, "exact") != 0)
      Rf_error("CorvaneExt: `engine` must be \"exact\", \"grouped\" or \"fast\"");
  }
  if (n > 0 && given(args, "weights")) {
    const double *w = reals(args, "weights", n);
    if (!in.grouped || in.ext.entryindex || in.ext.leftindex || in.ext.bhazard)
      Rf_error("CorvaneExt: `weights` need engine \"grouped\" and no entry times, intervals "
               "or background rates");
    for (idx i = 0; i < n; ++i)
      if (!(w[i] > 0.0 && w[i] <= 0x1p53))
        Rf_error("CorvaneExt: `weights` must be positive and finite");
    in.ext.weights = w;
  }
  if (element(args, "threads") != R_NilValue) {
    in.threads = int_scalar(args, "threads");
    if (in.threads == NA_INTEGER || in.threads < 1 || in.threads > corvane::kMaxThreads)
      Rf_error("CorvaneExt: `threads` must be a whole number from 1 to %d",
               corvane::kMaxThreads);
  }
}

// The elements of a run besides those of read_model: niter, nadapt, nu,
// delta0, a_delta, b_delta, scale_theta, scale_beta, scale_gamma, target(3)
// and Sigma((ncoef - 1)^2); optional, the proposal covariances of the
// long-term and short-term blocks, Sigma_beta (nbeta^2) and Sigma_gamma
// (ngamma^2), exactly of that length (absent, NULL or empty: independent
// steps), and shift_beta (nbeta x ngamma), the shift of beta in the gamma
// step (absent, NULL or empty: none; Tuning::shift_beta), and
// shift_intercept (ncoef - 1), the shift of the long-term intercept in the
// spline step (Tuning::shift_intercept).
void read_run(SEXP args, Inputs &in) {
  const idx ncoef = in.d.ncoef;
  corvane::Tuning &tu = in.tu;
  tu.niter = int_scalar(args, "niter");
  tu.nadapt = int_scalar(args, "nadapt");
  in.h.nu = real_scalar(args, "nu");
  in.h.a_delta = real_scalar(args, "a_delta");
  in.h.b_delta = real_scalar(args, "b_delta");
  tu.delta0 = real_scalar(args, "delta0");
  tu.scale[0] = real_scalar(args, "scale_theta");
  tu.scale[1] = real_scalar(args, "scale_beta");
  tu.scale[2] = real_scalar(args, "scale_gamma");
  tu.target = reals(args, "target", 3);
  tu.Sigma = reals(args, "Sigma", (ncoef - 1) * (ncoef - 1));
  auto block = [&](const char *name, idx rows, idx cols) -> const double * {
    if (!given(args, name)) return nullptr;
    SEXP x = element(args, name);
    need_type(x, REALSXP, name);
    if (static_cast<idx>(XLENGTH(x)) != rows * cols)
      Rf_error("CorvaneExt: `%s` has %lld elements, %lld needed", name,
               static_cast<long long>(XLENGTH(x)), static_cast<long long>(rows * cols));
    return REAL(x);
  };
  tu.Sigma_beta = block("Sigma_beta", in.d.nbeta, in.d.nbeta);
  tu.Sigma_gamma = block("Sigma_gamma", in.d.ngamma, in.d.ngamma);
  tu.shift_beta = block("shift_beta", in.d.nbeta, in.d.ngamma);
  tu.shift_intercept = in.d.nbeta > 0 ? block("shift_intercept", 1, ncoef - 1) : nullptr;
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

// ---- the computations (every scratch block is gone when they return) -------

// *engine: the engine that ran ("grouped" for counted sums, "fast", else
// "exact").
corvane::RunStatus run(const Inputs &in, MhstepFn *mhstep, const corvane::Chains &out,
                       idx *done, const char **engine) {
  corvane::Extended lik(in.ext, in.grouped, in.fast);
  ExtHooks hooks = {mhstep};
  ExtSampler s(in.d, in.tu, lik, hooks, in.threads);
  const corvane::RunStatus status = s.run(in.h, out, done);
  *engine = lik.counted() ? "grouped" : lik.fast() ? "fast" : "exact";
  return status;
}

// The distinct rows of (time, status, gridindex, X row, Z row), by bit
// pattern, numbered by first occurrence: first[l] the 1-based first row of
// distinct row l, count[l] its rows; *nrow their number.  The rows of X and
// of Z are numbered first (few distinct ones, whose first rows stay in
// cache); a row is then five values, compared with the key of a distinct
// row kept in arrays by distinct row.  False when scratch memory runs out.
bool collapse(const Inputs &in, int *first, double *count, idx *nrow) {
  using corvane::level_mix;
  using corvane::level_t;
  using corvane::Scratch;
  const corvane::ModelData &d = in.d;
  const idx n = d.n;
  *nrow = 0;
  if (n <= 0) return true;
  auto bits = [](double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
  };
  // levels of the rows of an n x k matrix
  auto rows = [&](const double *M, idx k, level_t *map) {
    Scratch<idx> firsts;
    idx nl = 0;
    return corvane::row_levels(M, n, k, map, firsts, &nl);
  };
  Scratch<level_t> xm(n), zm(n);
  if (!xm.ok() || !zm.ok() || !rows(d.X, d.nbeta, xm.get()) || !rows(d.Z, d.ngamma, zm.get()))
    return false;
  idx cap = 16;
  while (cap < 2 * n) cap *= 2;
  Scratch<level_t> table(cap);
  Scratch<std::uint64_t> kt(n);
  Scratch<int> ks(n), kg(n), kx(n), kz(n);
  if (!table.ok() || !kt.ok() || !ks.ok() || !kg.ok() || !kx.ok() || !kz.ok()) return false;
  for (idx s = 0; s < cap; ++s) table[s] = -1;
  const std::uint64_t mask = static_cast<std::uint64_t>(cap - 1);
  idx nl = 0;
  for (idx i = 0; i < n; ++i) {
    const std::uint64_t t = bits(d.time[i]);
    const int st = d.status[i], g = d.gridindex[i], x = xm[i], z = zm[i];
    std::uint64_t h = level_mix(level_mix(0x6a09e667f3bcc909ULL, t),
                                static_cast<std::uint32_t>(st));
    h = level_mix(level_mix(h, static_cast<std::uint32_t>(g)), static_cast<std::uint32_t>(x));
    h = level_mix(h, static_cast<std::uint32_t>(z)) & mask;
    for (;;) {
      const level_t l = table[static_cast<idx>(h)];
      if (l < 0) {
        table[static_cast<idx>(h)] = static_cast<level_t>(nl);
        kt[nl] = t;
        ks[nl] = st;
        kg[nl] = g;
        kx[nl] = x;
        kz[nl] = z;
        first[nl] = static_cast<int>(i + 1);
        count[nl] = 1.0;
        ++nl;
        break;
      }
      if (kt[l] == t && ks[l] == st && kg[l] == g && kx[l] == x && kz[l] == z) {
        count[l] += 1.0;
        break;
      }
      h = (h + 1) & mask;
    }
  }
  *nrow = nl;
  return true;
}

bool logpost(const Inputs &in, double *value) {
  corvane::Extended lik(in.ext, in.grouped, in.fast);
  ExtHooks hooks = {nullptr};  // an evaluation decides nothing
  ExtSampler s(in.d, in.tu, lik, hooks, in.threads);
  if (!s.prepare(false)) return false;
  *value = s.lp(in.tu.tau0);
  return true;
}

}  // namespace

extern "C" {

// ext_sampler(args): list(delta, tau, accept, theta, beta, gamma,
// iterations, interrupted, engine).  `args` holds the elements of
// read_model() and read_run(); theta0, beta0, gamma0, tau0 and delta0 are
// the starting state.  `engine` is the engine that ran: "grouped" when the
// sums were counted ones, "fast" for the fast engine, else "exact" (also
// when "grouped" or "fast" was asked for but the data have extension
// inputs, rows without levels, no observation or an invalid grid).
// Chains are allocated for niter iterations; after an interrupt only the
// first `iterations` columns hold draws, the others NA.
SEXP ext_sampler(SEXP args) {
  Inputs in;
  read_model(args, in);
  read_run(args, in);
  if (in.d.ncoef < 2) Rf_error("CorvaneExt: the sampler needs at least two spline coefficients");
  MhstepFn *mhstep = find_mhstep();

  const idx niter = in.tu.niter > 0 ? in.tu.niter : 0;
  const idx ncoef = in.d.ncoef, nbeta = in.d.nbeta, ngamma = in.d.ngamma;
  SEXP v[9];
  v[0] = PROTECT(Rf_allocVector(REALSXP, niter + 1));
  v[1] = PROTECT(Rf_allocVector(REALSXP, niter + 1));
  v[2] = PROTECT(Rf_allocMatrix(INTSXP, 3, static_cast<int>(niter)));
  v[3] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ncoef), static_cast<int>(niter)));
  v[4] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(nbeta), static_cast<int>(niter)));
  v[5] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ngamma), static_cast<int>(niter)));
  for (int k = 0; k < 6; ++k) {
    if (TYPEOF(v[k]) == INTSXP) {
      for (R_xlen_t e = 0; e < XLENGTH(v[k]); ++e) INTEGER(v[k])[e] = NA_INTEGER;
    } else {
      for (R_xlen_t e = 0; e < XLENGTH(v[k]); ++e) REAL(v[k])[e] = NA_REAL;
    }
  }
  const corvane::Chains out = {INTEGER(v[2]), REAL(v[3]), REAL(v[4]),
                               REAL(v[5]),    REAL(v[1]), REAL(v[0])};
  idx done = 0;
  // One bracket of R's generator state for the run, opened only when
  // something is drawn.
  const bool draws = niter >= 1;
  if (draws) GetRNGstate();
  const char *engine = "exact";
  const corvane::RunStatus status = run(in, mhstep, out, &done, &engine);
  if (status == corvane::RunStatus::no_memory)
    Rf_error("CorvaneExt: cannot allocate scratch memory in ext_sampler");
  if (draws) PutRNGstate();
  v[6] = PROTECT(Rf_ScalarInteger(static_cast<int>(done)));
  v[7] = PROTECT(Rf_ScalarLogical(status == corvane::RunStatus::interrupted));
  v[8] = PROTECT(Rf_mkString(engine));
  static const char *const names[] = {"delta", "tau", "accept", "theta", "beta",
                                      "gamma", "iterations", "interrupted", "engine"};
  SEXP res = named_list(v, names, 9);
  UNPROTECT(9);
  return res;
}

// ext_logpost(args): the log-posterior of the state theta0, beta0, gamma0,
// tau0 for the data of `args` (the elements of read_model()).  Without
// extension inputs it is the right-censored value, to the last bit that of
// the driver and of logpost_.  Draws nothing.
SEXP ext_logpost(SEXP args) {
  Inputs in;
  read_model(args, in);
  double value = 0.0;
  if (!logpost(in, &value)) Rf_error("CorvaneExt: cannot allocate scratch memory in ext_logpost");
  return Rf_ScalarReal(value);
}

// ext_collapse(args): list(first, weights), the distinct rows of the data of
// `args` (the elements of read_model()) by bit pattern of time, status,
// gridindex and both covariate rows, in the order of first occurrence:
// first (1-based) the first row of each, weights its number of rows.
SEXP ext_collapse(SEXP args) {
  Inputs in;
  read_model(args, in);
  const idx n = in.d.n;
  SEXP v[2];
  v[0] = PROTECT(Rf_allocVector(INTSXP, n));
  v[1] = PROTECT(Rf_allocVector(REALSXP, n));
  idx nrow = 0;
  if (!collapse(in, INTEGER(v[0]), REAL(v[1]), &nrow))
    Rf_error("CorvaneExt: cannot allocate scratch memory in ext_collapse");
  v[0] = Rf_lengthgets(v[0], static_cast<R_xlen_t>(nrow));
  UNPROTECT(2);
  PROTECT(v[0]);
  v[1] = PROTECT(Rf_lengthgets(v[1], static_cast<R_xlen_t>(nrow)));
  static const char *const names[] = {"first", "weights"};
  SEXP res = named_list(v, names, 2);
  UNPROTECT(2);
  return res;
}

// ext_skip_uniforms(count): advances Corvane's uniform stream by `count`
// draws, a whole number from 0 to 2^53, through mhstep_ on an empty block
// (one uniform per call; no adaptation, nothing else changes).  R's
// generator is not touched.  Returns count.
SEXP ext_skip_uniforms(SEXP count) {
  double k = NA_REAL;
  if (XLENGTH(count) == 1 && TYPEOF(count) == REALSXP) k = REAL(count)[0];
  if (XLENGTH(count) == 1 && TYPEOF(count) == INTSXP && INTEGER(count)[0] != NA_INTEGER)
    k = INTEGER(count)[0];
  if (!(k >= 0 && k <= 0x1p53 && k == std::floor(k)))
    Rf_error("CorvaneExt: `count` must be a whole number from 0 to 2^53");
  MhstepFn *mhstep = find_mhstep();
  const idx draws = static_cast<idx>(k);
  const int nblock = 0, iter = 0, nadapt = 0;
  const double lp_proposal = 0.0, gain = 0.0, target = 0.0;
  double lp_current = 0.0, scale = 0.0;
  int accepted = 0;
  for (idx j = 0; j < draws; ++j)
    mhstep(&nblock, nullptr, &lp_current, nullptr, &lp_proposal, &iter, &nadapt, &gain, &scale,
           &target, &accepted);
  return Rf_ScalarReal(k);
}

static const R_CallMethodDef kCallMethods[] = {
    {"ext_sampler", reinterpret_cast<DL_FUNC>(&ext_sampler), 1},
    {"ext_logpost", reinterpret_cast<DL_FUNC>(&ext_logpost), 1},
    {"ext_skip_uniforms", reinterpret_cast<DL_FUNC>(&ext_skip_uniforms), 1},
    {"ext_collapse", reinterpret_cast<DL_FUNC>(&ext_collapse), 1},
    {nullptr, nullptr, 0}};

__attribute__((visibility("default"))) void R_init_CorvaneExt(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
