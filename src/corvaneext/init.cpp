// CorvaneExt: the second library of the package.  It runs the sampler
// (sampler/sampler.h) on the extended likelihood (delayed entry, interval
// censoring, background hazard; model/likelihood.h), evaluates the
// log-posterior of a state of any kind of data, advances Corvane's
// uniform stream, and finds the distinct rows of data for the grouped
// engine.  Its routines are registered with R and called
// through .Call; the library exports nothing else (corvaneext/exports.map
// keeps only R_init_CorvaneExt visible).
//
// The Metropolis decisions of a run are made by Corvane's own exported
// mhstep_, looked up by name in the loaded Corvane library, so that every
// acceptance uniform of the package comes from Corvane's one stream, one
// per decision, as many per iteration as the block table (model/blocks.h)
// says, one per block (ext_blocks tells R).  With no entry times, intervals or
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
// mhstep_ before any C++ working state exists.  It raises no R error of its
// own: a bad argument, a missing mhstep_ or a failed allocation of scratch
// memory comes back as a status (status_value below), once every scratch
// block of the call is released, and R/native-ext.R raises the classed
// condition from R, after the frames of this library are gone.
#include <R.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include <cstdarg>
#include <cstdio>

#include "model/blocks.h"
#include "model/likelihood.h"
#include "parallel/workers.h"
#include "sampler/hooks.h"
#include "sampler/sampler.h"

namespace {

using corvane::idx;
using corvane::MhstepFn;

// ---- the status of a call ----------------------------------------------------

// The first failure of a call: a bad argument (input, with the element's
// name) or another failure; the entry point returns it to R instead of its
// value (status_value).  Readers called after a failure do nothing and
// return empty values, which the entry point never uses.
struct Status {
  bool failed = false;
  bool input = false;
  const char *arg = nullptr;  // the element at fault (a string literal)
  char message[512] = {0};

  void fail(bool is_input, const char *name, const char *format, ...)
      __attribute__((format(printf, 4, 5))) {
    if (failed) return;
    failed = true;
    input = is_input;
    arg = name;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
  }
};

// The status as R reads it: list(status = "input" or "error", message,
// arg = the element's name or NULL), of class "corvane_ext_status".
SEXP status_value(const Status &st) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_mkString(st.input ? "input" : "error"));
  SET_VECTOR_ELT(out, 1, Rf_mkString(st.message));
  if (st.arg != nullptr) SET_VECTOR_ELT(out, 2, Rf_mkString(st.arg));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(nm, 0, Rf_mkChar("status"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("message"));
  SET_STRING_ELT(nm, 2, Rf_mkChar("arg"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("corvane_ext_status"));
  UNPROTECT(2);
  return out;
}

// Corvane's exported Metropolis step, or null (status set).
MhstepFn *find_mhstep(Status &st) {
  MhstepFn *f = reinterpret_cast<MhstepFn *>(R_FindSymbol("mhstep_", "Corvane", nullptr));
  if (f == nullptr)
    st.fail(false, nullptr, "CorvaneExt: mhstep_ not found in the loaded Corvane library");
  return f;
}

// `check`: a call of the front end's interrupt point (the argument
// `interrupt_point`), or R_NilValue for R's own check.  The front end runs
// its driver calls with interrupts suspended, so that no Ctrl-C comes
// between a call and the count of the uniforms it drew (R/stream-seek.R);
// its interrupt point lifts the suspension for the check alone, and the
// interrupt, caught here, ends the run, which reports its iterations.
void pause_point(void *check) {
  PutRNGstate();
  SEXP call = static_cast<SEXP>(check);
  if (call != R_NilValue)
    Rf_eval(call, R_GlobalEnv);
  else
    R_CheckUserInterrupt();
  GetRNGstate();
}

// Between iterations: an interrupt check, inside R_ToplevelExec.
struct InterruptPause {
  static constexpr bool kPauses = true;
  SEXP check = R_NilValue;
  bool resume() { return R_ToplevelExec(pause_point, check) != FALSE; }
};

// The hooks of this library's runs: Corvane's mhstep_, and a pause for
// interrupts.
using LibraryHooks = corvane::MetropolisHooks<InterruptPause>;
template <class Prior = corvane::CurePrior>
using LibrarySampler = corvane::Sampler<corvane::Extended, LibraryHooks, Prior>;

// ---- the argument list ------------------------------------------------------

// The reader of an argument list: each read checks the element under its
// name and records the first failure in the status.
class Reader {
 public:
  Reader(SEXP args, Status &st) : args_(args), st_(st) {
    if (TYPEOF(args) != VECSXP || TYPEOF(Rf_getAttrib(args, R_NamesSymbol)) != STRSXP)
      st_.fail(true, nullptr, "CorvaneExt: the arguments must be a named list");
  }
  bool failed() const { return st_.failed; }
  Status &status() { return st_; }

  // The element `name` of the list, R_NilValue when there is none (or after
  // a failure).
  SEXP element(const char *name) const {
    if (st_.failed) return R_NilValue;
    SEXP names = Rf_getAttrib(args_, R_NamesSymbol);
    const R_xlen_t len = XLENGTH(args_);
    for (R_xlen_t k = 0; k < len; ++k)
      if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(args_, k);
    return R_NilValue;
  }
  // An extension input: absent, NULL or of length 0 means "not given".
  bool given(const char *name) const {
    SEXP x = element(name);
    return x != R_NilValue && XLENGTH(x) > 0;
  }
  int int_scalar(const char *name) {
    SEXP x = checked(name, INTSXP, 1);
    return x == R_NilValue ? 0 : INTEGER(x)[0];
  }
  double real_scalar(const char *name) {
    SEXP x = checked(name, REALSXP, 1);
    return x == R_NilValue ? 0.0 : REAL(x)[0];
  }
  const double *reals(const char *name, idx length) {
    SEXP x = checked(name, REALSXP, length);
    return x == R_NilValue ? nullptr : REAL(x);
  }
  const int *ints(const char *name, idx length) {
    SEXP x = checked(name, INTSXP, length);
    return x == R_NilValue ? nullptr : INTEGER(x);
  }
  // An optional real element of exactly rows * cols values, or null when
  // not given.
  const double *exact_reals(const char *name, idx rows, idx cols) {
    if (!given(name)) return nullptr;
    SEXP x = element(name);
    if (!type_ok(x, REALSXP, name)) return nullptr;
    if (static_cast<idx>(XLENGTH(x)) != rows * cols) {
      st_.fail(true, name, "CorvaneExt: `%s` has %lld elements, %lld needed", name,
               static_cast<long long>(XLENGTH(x)), static_cast<long long>(rows * cols));
      return nullptr;
    }
    return REAL(x);
  }
  // A bad value of the element `name`.
  void bad(const char *name, const char *message) {
    st_.fail(true, name, "CorvaneExt: `%s` %s", name, message);
  }

 private:
  bool type_ok(SEXP x, SEXPTYPE type, const char *name) {
    if (TYPEOF(x) == static_cast<int>(type)) return true;
    st_.fail(true, name, "CorvaneExt: `%s` must be of type %s", name, Rf_type2char(type));
    return false;
  }
  // The element, present, of the type and at least `length` long; else
  // R_NilValue (status set).
  SEXP checked(const char *name, SEXPTYPE type, idx length) {
    if (st_.failed) return R_NilValue;
    SEXP x = element(name);
    if (x == R_NilValue) {
      st_.fail(true, name, "CorvaneExt: `%s` is missing", name);
      return R_NilValue;
    }
    if (!type_ok(x, type, name)) return R_NilValue;
    if (static_cast<idx>(XLENGTH(x)) < length) {
      st_.fail(true, name, "CorvaneExt: `%s` has %lld elements, %lld needed", name,
               static_cast<long long>(XLENGTH(x)), static_cast<long long>(length));
      return R_NilValue;
    }
    return x;
  }

  SEXP args_;
  Status &st_;
};

idx nonneg(int v) { return v > 0 ? v : 0; }

// The rows of positive case weight, where some weight is 0: a row of weight
// 0 is removed before anything is built, so that its data (a censored row
// beyond the others' grid reach, a log of 0 at an event) change no value.
struct KeptRows {
  corvane::Scratch<double> time, X, Z, bhazard, weights, case_weights;
  corvane::Scratch<int> status, gridindex, entryindex, leftindex;
};

struct Inputs {
  corvane::ModelData d{};
  corvane::Hyper h{};
  corvane::Tuning tu{};
  corvane::extended::ExtendedInputs extended;  // the extended data's inputs
  int threads = 1;
  bool grouped = false;  // engine = "grouped"
  bool fast = false;     // engine = "fast"
  corvane::PriorSpec prior;  // the stated prior (read_prior), if any
  corvane::Scratch<int> families;
  KeptRows kept;
  SEXP interrupt_check = R_NilValue;  // the pauses' check (pause_point)
};

// The prior policy of a call: CurePrior unless a prior is stated.
enum class PriorKind { cure_default, stated, stated_cure };
PriorKind prior_kind(const Inputs &in) {
  if (in.prior.cure) return PriorKind::stated_cure;
  return in.prior.family != nullptr ? PriorKind::stated : PriorKind::cure_default;
}

bool read_case_weights(Reader &rd, Inputs &in);
bool read_prior(Reader &rd, Inputs &in);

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
// n positive finite values), the case weights (read_case_weights) and the
// stated prior (read_prior).  False after a failure (in the status).
bool read_model(Reader &rd, Inputs &in) {
  if (rd.failed()) return false;
  const int nseg = rd.int_scalar("nseg");
  if (!rd.failed() && nseg < -1) rd.bad("nseg", "must be at least -1");
  const idx n = nonneg(rd.int_scalar("n"));
  const idx ncoef = static_cast<idx>(nseg) + 3;
  const idx nbeta = nonneg(rd.int_scalar("nbeta"));
  const idx ngamma = nonneg(rd.int_scalar("ngamma"));
  const int ngrid = rd.int_scalar("ngrid");
  if (rd.failed()) return false;
  corvane::ModelData &d = in.d;
  d.n = n;
  d.nbeta = nbeta;
  d.ngamma = ngamma;
  d.ncoef = ncoef;
  d.ngrid = ngrid;
  d.nseg = nseg;
  d.time = rd.reals("time", n);
  d.status = rd.ints("status", n);
  d.X = rd.reals("X", n * nbeta);
  d.Z = rd.reals("Z", n * ngamma);
  d.xl = rd.real_scalar("xl");
  d.xr = rd.real_scalar("xr");
  d.grid = rd.reals("grid", nonneg(ngrid));
  d.gridindex = rd.ints("gridindex", n);
  d.gridstep = rd.real_scalar("gridstep");
  d.sd_reg = rd.real_scalar("sd_reg");
  d.K = rd.reals("K", ncoef * ncoef);
  in.tu.start[0] = rd.reals("theta0", ncoef);
  in.tu.start[1] = rd.reals("beta0", nbeta);
  in.tu.start[2] = rd.reals("gamma0", ngamma);
  in.tu.tau0 = rd.real_scalar("tau0");
  if (n > 0) {
    if (rd.given("entryindex")) in.extended.entryindex = rd.ints("entryindex", n);
    if (rd.given("leftindex")) in.extended.leftindex = rd.ints("leftindex", n);
    if (rd.given("bhazard")) in.extended.bhazard = rd.reals("bhazard", n);
  }
  SEXP engine = rd.element("engine");
  if (engine != R_NilValue) {
    const char *e = "";
    if (TYPEOF(engine) == STRSXP && XLENGTH(engine) == 1 && STRING_ELT(engine, 0) != NA_STRING)
      e = CHAR(STRING_ELT(engine, 0));
    if (std::strcmp(e, "grouped") == 0)
      in.grouped = true;
    else if (std::strcmp(e, "fast") == 0)
      in.fast = true;
    else if (std::strcmp(e, "exact") != 0)
      rd.bad("engine", "must be \"exact\", \"grouped\" or \"fast\"");
  }
  if (n > 0 && rd.given("weights")) {
    const double *w = rd.reals("weights", n);
    const corvane::extended::ExtendedInputs &x = in.extended;
    if (rd.failed()) return false;
    if (!in.grouped || x.entryindex || x.leftindex || x.bhazard) {
      rd.bad("weights", "need engine \"grouped\" and no entry times, intervals or background "
                        "rates");
      return false;
    }
    for (idx i = 0; i < n; ++i)
      if (!(w[i] > 0.0 && w[i] <= 0x1p53)) {
        rd.bad("weights", "must be positive and finite");
        return false;
      }
    in.extended.weights = w;
  }
  if (!read_case_weights(rd, in) || !read_prior(rd, in)) return false;
  if (rd.element("threads") != R_NilValue) {
    in.threads = rd.int_scalar("threads");
    if (!rd.failed() &&
        (in.threads == NA_INTEGER || in.threads < 1 || in.threads > corvane::kMaxThreads))
      rd.status().fail(true, "threads",
                       "CorvaneExt: `threads` must be a whole number from 1 to %d",
                       corvane::kMaxThreads);
  }
  return !rd.failed();
}

// Case weights (case_weights, optional: n non-negative finite values, on
// every engine and with every extension input): each row's terms of the
// log-likelihood times its weight, as if the row were repeated that many
// times (ExtendedInputs::case_weights); with the counts of collapsed rows
// (weights) each row counts their product.  Rows of weight 0 are removed
// (KeptRows) before anything is built.  False after a failure.
bool read_case_weights(Reader &rd, Inputs &in) {
  corvane::ModelData &d = in.d;
  const idx n = d.n;
  if (rd.failed() || n <= 0 || !rd.given("case_weights")) return !rd.failed();
  const double *w = rd.reals("case_weights", n);
  if (rd.failed()) return false;
  idx keep = 0;
  for (idx i = 0; i < n; ++i) {
    if (!(w[i] >= 0.0 && std::isfinite(w[i]))) {
      rd.bad("case_weights", "must be non-negative and finite");
      return false;
    }
    keep += w[i] > 0.0;
  }
  corvane::extended::ExtendedInputs &x = in.extended;
  x.case_weights = w;
  if (keep == n) return true;
  KeptRows &k = in.kept;
  const idx nb = d.nbeta, ng = d.ngamma;
  if (!k.time.allocate(keep) || !k.status.allocate(keep) || !k.gridindex.allocate(keep) ||
      !k.X.allocate(keep * nb) || !k.Z.allocate(keep * ng) || !k.case_weights.allocate(keep) ||
      (x.entryindex && !k.entryindex.allocate(keep)) ||
      (x.leftindex && !k.leftindex.allocate(keep)) || (x.bhazard && !k.bhazard.allocate(keep)) ||
      (x.weights && !k.weights.allocate(keep))) {
    rd.status().fail(false, nullptr, "CorvaneExt: cannot allocate scratch memory for the rows "
                                     "of positive weight");
    return false;
  }
  for (idx i = 0, r = 0; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    k.time[r] = d.time[i];
    k.status[r] = d.status[i];
    k.gridindex[r] = d.gridindex[i];
    for (idx j = 0; j < nb; ++j) k.X[r + j * keep] = d.X[i + j * n];
    for (idx j = 0; j < ng; ++j) k.Z[r + j * keep] = d.Z[i + j * n];
    k.case_weights[r] = w[i];
    if (x.entryindex) k.entryindex[r] = x.entryindex[i];
    if (x.leftindex) k.leftindex[r] = x.leftindex[i];
    if (x.bhazard) k.bhazard[r] = x.bhazard[i];
    if (x.weights) k.weights[r] = x.weights[i];
    ++r;
  }
  d.n = keep;
  d.time = k.time.get();
  d.status = k.status.get();
  d.gridindex = k.gridindex.get();
  d.X = k.X.get();
  d.Z = k.Z.get();
  x.case_weights = k.case_weights.get();
  if (x.entryindex) x.entryindex = k.entryindex.get();
  if (x.leftindex) x.leftindex = k.leftindex.get();
  if (x.bhazard) x.bhazard = k.bhazard.get();
  if (x.weights) x.weights = k.weights.get();
  return true;
}

// The stated prior (model/prior.h, PriorSpec), on the internal scale of
// the coefficients; without these elements the run keeps CurePrior.
//   prior_family, prior_location, prior_scale, prior_df (optional, all four
//     or none, nbeta + ngamma values each, beta's first): per coefficient
//     "normal" or "student_t", its location (finite), scale (positive,
//     finite) and, for "student_t", degrees of freedom (positive; for
//     "normal" the value is not read, NA allowed).
//   cure_shape (optional: c(a, b), positive and finite), with cure_x
//     (nbeta values, finite, the first 1: the intercept's), cure_z
//     (ngamma values, finite) and cure_index (a grid position, 1..ngrid):
//     a Beta(a, b) prior on the cure probability exp(-exp(cure_x' beta)
//     F(grid[cure_index] | cure_z)), in place of the intercept's prior
//     (whose prior_* values are then not read); needs nbeta >= 1.  Without
//     prior_* the other coefficients keep normal priors of sd sd_reg.
bool read_prior(Reader &rd, Inputs &in) {
  if (rd.failed()) return false;
  const idx nb = in.d.nbeta, nc = in.d.nbeta + in.d.ngamma;
  corvane::PriorSpec &p = in.prior;
  const char *names[] = {"prior_family", "prior_location", "prior_scale", "prior_df"};
  int given = 0;
  for (const char *nm : names) given += rd.given(nm);
  if (given > 0 && nc > 0) {
    for (const char *nm : names)
      if (!rd.given(nm)) {
        rd.bad(nm, "is missing: prior_family, prior_location, prior_scale and prior_df go "
                   "together");
        return false;
      }
    SEXP fam = rd.element("prior_family");
    if (TYPEOF(fam) != STRSXP || static_cast<idx>(XLENGTH(fam)) != nc) {
      rd.bad("prior_family", "must be a character vector of nbeta + ngamma values");
      return false;
    }
    p.location = rd.exact_reals("prior_location", nc, 1);
    p.scale = rd.exact_reals("prior_scale", nc, 1);
    p.df = rd.exact_reals("prior_df", nc, 1);
    if (rd.failed()) return false;
    if (!in.families.allocate(nc)) {
      rd.status().fail(false, nullptr, "CorvaneExt: cannot allocate scratch memory");
      return false;
    }
    for (idx j = 0; j < nc; ++j) {
      SEXP f = STRING_ELT(fam, j);
      const char *e = f == NA_STRING ? "" : CHAR(f);
      if (std::strcmp(e, "normal") == 0) {
        in.families[j] = corvane::kNormal;
      } else if (std::strcmp(e, "student_t") == 0) {
        in.families[j] = corvane::kStudentT;
        if (!(p.df[j] > 0.0 && p.df[j] <= DBL_MAX)) {
          rd.bad("prior_df", "must be positive and finite for a student_t prior");
          return false;
        }
      } else {
        rd.bad("prior_family", "must hold \"normal\" or \"student_t\"");
        return false;
      }
      if (!std::isfinite(p.location[j])) {
        rd.bad("prior_location", "must be finite");
        return false;
      }
      if (!(p.scale[j] > 0.0 && p.scale[j] <= DBL_MAX)) {
        rd.bad("prior_scale", "must be positive and finite");
        return false;
      }
    }
    p.family = in.families.get();
  }
  if (!rd.given("cure_shape")) return !rd.failed();
  const double *ab = rd.exact_reals("cure_shape", 2, 1);
  if (rd.failed()) return false;
  if (!(ab[0] > 0.0 && ab[0] <= DBL_MAX && ab[1] > 0.0 && ab[1] <= DBL_MAX)) {
    rd.bad("cure_shape", "must be two positive finite values");
    return false;
  }
  if (nb < 1) {
    rd.bad("cure_shape", "needs a long-term intercept (nbeta >= 1)");
    return false;
  }
  p.x_ref = rd.reals("cure_x", nb);
  p.z_ref = in.d.ngamma > 0 ? rd.reals("cure_z", in.d.ngamma) : nullptr;
  const int t_end = rd.int_scalar("cure_index");
  if (rd.failed()) return false;
  if (!corvane::all_finite(p.x_ref, nb) || p.x_ref[0] != 1.0) {
    rd.bad("cure_x", "must be finite, its first value 1 (the intercept)");
    return false;
  }
  if (p.z_ref != nullptr && !corvane::all_finite(p.z_ref, in.d.ngamma)) {
    rd.bad("cure_z", "must be finite");
    return false;
  }
  if (t_end == NA_INTEGER || t_end < 1 || t_end > in.d.ngrid) {
    rd.bad("cure_index", "must be a grid position from 1 to ngrid");
    return false;
  }
  p.cure = true;
  p.a = ab[0];
  p.b = ab[1];
  p.t_end = t_end;
  return true;
}

// The elements of a run besides those of read_model: niter, nadapt, nu,
// delta0, a_delta, b_delta, scale_theta, scale_beta, scale_gamma, target(3)
// and Sigma((ncoef - 1)^2); optional, the proposal covariances of the
// long-term and short-term blocks, Sigma_beta (nbeta^2) and Sigma_gamma
// (ngamma^2), exactly of that length (absent, NULL or empty: independent
// steps), and shift_beta (nbeta x ngamma), the shift of beta in the gamma
// step (absent, NULL or empty: none; Tuning::shift), and shift_intercept
// (ncoef - 1), the shift of the long-term intercept in the spline step.
// The three blocks are the rows of model/blocks.h, in its order.
bool read_run(Reader &rd, Inputs &in) {
  if (rd.failed()) return false;
  const idx ncoef = in.d.ncoef;
  corvane::Tuning &tu = in.tu;
  tu.niter = rd.int_scalar("niter");
  tu.nadapt = rd.int_scalar("nadapt");
  in.h.nu = rd.real_scalar("nu");
  in.h.a_delta = rd.real_scalar("a_delta");
  in.h.b_delta = rd.real_scalar("b_delta");
  tu.delta0 = rd.real_scalar("delta0");
  tu.scale[0] = rd.real_scalar("scale_theta");
  tu.scale[1] = rd.real_scalar("scale_beta");
  tu.scale[2] = rd.real_scalar("scale_gamma");
  tu.target = rd.reals("target", corvane::kNumBlocks);
  tu.Sigma[0] = rd.reals("Sigma", (ncoef - 1) * (ncoef - 1));
  tu.Sigma[1] = rd.exact_reals("Sigma_beta", in.d.nbeta, in.d.nbeta);
  tu.Sigma[2] = rd.exact_reals("Sigma_gamma", in.d.ngamma, in.d.ngamma);
  tu.shift[2] = rd.exact_reals("shift_beta", in.d.nbeta, in.d.ngamma);
  tu.shift[0] = in.d.nbeta > 0 ? rd.exact_reals("shift_intercept", 1, ncoef - 1) : nullptr;
  return !rd.failed();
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
template <class Prior>
corvane::RunStatus run_with(const Inputs &in, MhstepFn *mhstep, const corvane::Chains &out,
                            idx *done, const char **engine) {
  corvane::Extended lik(in.extended, in.grouped, in.fast);
  LibraryHooks hooks = {mhstep};
  hooks.pause.check = in.interrupt_check;
  LibrarySampler<Prior> s(in.d, in.tu, lik, hooks, in.threads, &in.prior);
  const corvane::RunStatus status = s.run(in.h, out, done);
  *engine = lik.counted() ? "grouped" : lik.fast() ? "fast" : "exact";
  return status;
}

// The prior policy chosen once per call (prior_kind).
corvane::RunStatus run(const Inputs &in, MhstepFn *mhstep, const corvane::Chains &out,
                       idx *done, const char **engine) {
  switch (prior_kind(in)) {
    case PriorKind::stated:
      return run_with<corvane::StatedPrior<false>>(in, mhstep, out, done, engine);
    case PriorKind::stated_cure:
      return run_with<corvane::StatedPrior<true>>(in, mhstep, out, done, engine);
    default:
      return run_with<corvane::CurePrior>(in, mhstep, out, done, engine);
  }
}

// The distinct rows of (time, status, gridindex, X row, Z row), by bit
// pattern, numbered by first occurrence (assign_levels, model/levels.h):
// first[l] the 1-based first row of distinct row l, count[l] its rows;
// *nrow their number.  The rows of X and of Z are numbered first, so that
// a row is then five values.  False when scratch memory runs out.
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
  Scratch<level_t> xm(n), zm(n), map(n);
  if (!xm.ok() || !zm.ok() || !map.ok() || !rows(d.X, d.nbeta, xm.get()) ||
      !rows(d.Z, d.ngamma, zm.get()))
    return false;
  auto hash = [&](idx i) {
    std::uint64_t h = level_mix(level_mix(0x6a09e667f3bcc909ULL, bits(d.time[i])),
                                static_cast<std::uint32_t>(d.status[i]));
    h = level_mix(level_mix(h, static_cast<std::uint32_t>(d.gridindex[i])),
                  static_cast<std::uint32_t>(xm[i]));
    return level_mix(h, static_cast<std::uint32_t>(zm[i]));
  };
  auto eq = [&](idx a, idx b) {
    return bits(d.time[a]) == bits(d.time[b]) && d.status[a] == d.status[b] &&
           d.gridindex[a] == d.gridindex[b] && xm[a] == xm[b] && zm[a] == zm[b];
  };
  Scratch<idx> firsts;
  idx nl = 0;
  if (!corvane::assign_levels(n, hash, eq, map.get(), firsts, &nl)) return false;
  for (idx l = 0; l < nl; ++l) {
    first[l] = static_cast<int>(firsts[l] + 1);
    count[l] = 0.0;
  }
  for (idx i = 0; i < n; ++i) count[map[i]] += 1.0;
  *nrow = nl;
  return true;
}

template <class Prior>
bool logpost_with(const Inputs &in, double *value) {
  corvane::Extended lik(in.extended, in.grouped, in.fast);
  LibraryHooks hooks = {nullptr};  // an evaluation decides nothing
  LibrarySampler<Prior> s(in.d, in.tu, lik, hooks, in.threads, &in.prior);
  if (!s.prepare(false)) return false;
  *value = s.lp(in.tu.tau0);
  return true;
}

bool logpost(const Inputs &in, double *value) {
  switch (prior_kind(in)) {
    case PriorKind::stated:
      return logpost_with<corvane::StatedPrior<false>>(in, value);
    case PriorKind::stated_cure:
      return logpost_with<corvane::StatedPrior<true>>(in, value);
    default:
      return logpost_with<corvane::CurePrior>(in, value);
  }
}

}  // namespace

extern "C" {

// Every entry point returns its value, or the status of its first failure
// (status_value), which R/native-ext.R raises as a condition.

// ext_sampler(args): list(delta, tau, accept, theta, beta, gamma,
// iterations, interrupted, engine).  `args` holds the elements of
// read_model() and read_run(); theta0, beta0, gamma0, tau0 and delta0 are
// the starting state.  `engine` is the engine that ran: "grouped" when the
// sums were counted ones, "fast" for the fast engine, else "exact" (also
// when "grouped" or "fast" was asked for but the data have extension
// inputs, rows without levels, no observation or an invalid grid).
// Chains are allocated for niter iterations; after an interrupt only the
// first `iterations` columns hold draws, the others NA.  `accept` has one
// row per block of model/blocks.h.
SEXP ext_sampler(SEXP args) {
  Status st;
  Reader rd(args, st);
  Inputs in;
  if (!read_model(rd, in) || !read_run(rd, in)) return status_value(st);
  if (in.d.ncoef < 2) {
    st.fail(true, "nseg", "CorvaneExt: the sampler needs at least two spline coefficients");
    return status_value(st);
  }
  MhstepFn *mhstep = find_mhstep(st);
  if (mhstep == nullptr) return status_value(st);
  // interrupt_point (optional): the front end's function for the pauses
  SEXP point = rd.element("interrupt_point");
  in.interrupt_check = PROTECT(TYPEOF(point) == CLOSXP ? Rf_lang1(point) : R_NilValue);

  const idx niter = in.tu.niter > 0 ? in.tu.niter : 0;
  const idx ncoef = in.d.ncoef, nbeta = in.d.nbeta, ngamma = in.d.ngamma;
  SEXP v[9];
  v[0] = PROTECT(Rf_allocVector(REALSXP, niter + 1));
  v[1] = PROTECT(Rf_allocVector(REALSXP, niter + 1));
  v[2] = PROTECT(Rf_allocMatrix(INTSXP, corvane::kNumBlocks, static_cast<int>(niter)));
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
  const corvane::Chains out = {INTEGER(v[2]), {REAL(v[3]), REAL(v[4]), REAL(v[5])},
                               REAL(v[1]), REAL(v[0])};
  idx done = 0;
  // One bracket of R's generator state for the run, opened only when
  // something is drawn.  After a failed allocation nothing has been drawn
  // and the state is not saved back, as if it had never been loaded.
  const bool draws = niter >= 1;
  if (draws) GetRNGstate();
  const char *engine = "exact";
  const corvane::RunStatus status = run(in, mhstep, out, &done, &engine);
  if (status == corvane::RunStatus::no_memory) {
    UNPROTECT(7);
    st.fail(false, nullptr, "CorvaneExt: cannot allocate scratch memory in ext_sampler");
    return status_value(st);
  }
  if (draws) PutRNGstate();
  v[6] = PROTECT(Rf_ScalarInteger(static_cast<int>(done)));
  v[7] = PROTECT(Rf_ScalarLogical(status == corvane::RunStatus::interrupted));
  v[8] = PROTECT(Rf_mkString(engine));
  static const char *const names[] = {"delta", "tau", "accept", "theta", "beta",
                                      "gamma", "iterations", "interrupted", "engine"};
  SEXP res = named_list(v, names, 9);
  UNPROTECT(10);
  return res;
}

// ext_logpost(args): the log-posterior of the state theta0, beta0, gamma0,
// tau0 for the data of `args` (the elements of read_model()).  Without
// extension inputs it is the right-censored value, to the last bit that of
// the driver and of logpost_.  Draws nothing.
SEXP ext_logpost(SEXP args) {
  Status st;
  Reader rd(args, st);
  Inputs in;
  if (!read_model(rd, in)) return status_value(st);
  double value = 0.0;
  if (!logpost(in, &value)) {
    st.fail(false, nullptr, "CorvaneExt: cannot allocate scratch memory in ext_logpost");
    return status_value(st);
  }
  return Rf_ScalarReal(value);
}

// ext_collapse(args): list(first, weights), the distinct rows of the data of
// `args` (the elements of read_model()) by bit pattern of time, status,
// gridindex and both covariate rows, in the order of first occurrence:
// first (1-based) the first row of each, weights its number of rows.
// Case weights are refused: the rows are numbered as given.
SEXP ext_collapse(SEXP args) {
  Status st;
  Reader rd(args, st);
  Inputs in;
  if (!read_model(rd, in)) return status_value(st);
  // the rows are numbered as given: rows of weight 0 would be gone
  if (in.extended.case_weights != nullptr) {
    rd.bad("case_weights", "are not read by ext_collapse: leave them out");
    return status_value(st);
  }
  const idx n = in.d.n;
  SEXP v[2];
  v[0] = PROTECT(Rf_allocVector(INTSXP, n));
  v[1] = PROTECT(Rf_allocVector(REALSXP, n));
  idx nrow = 0;
  if (!collapse(in, INTEGER(v[0]), REAL(v[1]), &nrow)) {
    UNPROTECT(2);
    st.fail(false, nullptr, "CorvaneExt: cannot allocate scratch memory in ext_collapse");
    return status_value(st);
  }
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
  Status st;
  double k = NA_REAL;
  if (XLENGTH(count) == 1 && TYPEOF(count) == REALSXP) k = REAL(count)[0];
  if (XLENGTH(count) == 1 && TYPEOF(count) == INTSXP && INTEGER(count)[0] != NA_INTEGER)
    k = INTEGER(count)[0];
  if (!(k >= 0 && k <= 0x1p53 && k == std::floor(k))) {
    st.fail(true, "count", "CorvaneExt: `count` must be a whole number from 0 to 2^53");
    return status_value(st);
  }
  MhstepFn *mhstep = find_mhstep(st);
  if (mhstep == nullptr) return status_value(st);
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

// ext_blocks(): list(name, uniforms), the Metropolis blocks of a run in the
// order of an iteration (model/blocks.h) and the uniforms each draws from
// Corvane's stream per iteration; their row in `accept` is their position.
SEXP ext_blocks() {
  const int nb = corvane::kNumBlocks;
  SEXP v[2];
  v[0] = PROTECT(Rf_allocVector(STRSXP, nb));
  v[1] = PROTECT(Rf_allocVector(INTSXP, nb));
  for (int k = 0; k < nb; ++k) {
    SET_STRING_ELT(v[0], k, Rf_mkChar(corvane::kBlocks[k].name));
    INTEGER(v[1])[k] = corvane::kBlocks[k].uniforms;
  }
  static const char *const names[] = {"name", "uniforms"};
  SEXP res = named_list(v, names, 2);
  UNPROTECT(2);
  return res;
}

// ext_check_interrupt(): R's interrupt check, for the front end's interrupt
// point (R/stream-seek.R), which the sampler's pauses call.
SEXP ext_check_interrupt() {
  R_CheckUserInterrupt();
  return R_NilValue;
}

static const R_CallMethodDef kCallMethods[] = {
    {"ext_check_interrupt", reinterpret_cast<DL_FUNC>(&ext_check_interrupt), 0},
    {"ext_sampler", reinterpret_cast<DL_FUNC>(&ext_sampler), 1},
    {"ext_logpost", reinterpret_cast<DL_FUNC>(&ext_logpost), 1},
    {"ext_skip_uniforms", reinterpret_cast<DL_FUNC>(&ext_skip_uniforms), 1},
    {"ext_collapse", reinterpret_cast<DL_FUNC>(&ext_collapse), 1},
    {"ext_blocks", reinterpret_cast<DL_FUNC>(&ext_blocks), 0},
    {nullptr, nullptr, 0}};

__attribute__((visibility("default"))) void R_init_CorvaneExt(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
