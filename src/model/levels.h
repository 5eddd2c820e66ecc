// levels.h -- the terms of the log-posterior formed once per distinct value
// of what they depend on, for the sampler driver.
//
// Registry-like data repeat themselves: a few categorical covariates give a
// few distinct rows of X and Z over many observations, and many
// observations share a grid position.  Every term of an observation depends
// on a few of its inputs only:
//
//   lambda_i = exp(x_i beta)                      the long-term row x_i
//   exp(w_i) = exp(z_i gamma)                     the short-term row z_i
//   S_i = exp(-C_g exp(w_i)), F_i                 the pair (grid position, z_i)
//   exp(eta_i) at an event                        the event time
//   log f_i = log(exp(eta_i) exp(w_i) S_i)        (event time, pair)
//   log lambda_i at an event                      x_i
//
// so each is formed once per distinct value (a "level") of its inputs, by
// exactly the operations the per-observation form uses, and the sums
//
//   L3 = -sum_i lambda_i F_i,  L1 = sum_e log(lambda_e) status_e,
//   L2 = sum_e log(f_e) status_e
//
// still run over the observations in their order, each reading its term
// through its level.  Every value is therefore the one logpost_ gives, to
// the last bit.  Equal inputs are equal bit patterns, so -0 and +0, and NaNs
// of different payload, are different levels.
//
// Whether levels pay is decided from the data: when they would save less
// than a fifth of the exponentials and logarithms, every observation is its
// own level and the sums read the terms directly, as without levels.
//
// The element-wise work (every exp and log of a level) can run on several
// threads (workers.h); the sums always run on the calling thread in their
// order, so the thread count changes no bit.
//
// How the terms are formed and summed is a TermEngine (below), chosen once
// per fit when the levels are final (choose_engine): the levels' own
// engine, its sums over the observations each its own level, over the
// observations through their levels, or over counted cells (count_cells);
// or CorvaneExt's fast engine (model/fastrows.h), which forms the terms
// and sums its own way.  The functions below hand over to it.
#ifndef CORVANE_MODEL_LEVELS_H
#define CORVANE_MODEL_LEVELS_H

#include <cstdint>
#include <memory>

#include "corvane_internal.h"
#include "model/posterior.h"
#include "parallel/workers.h"

namespace corvane {

using level_t = std::int32_t;

// A step of the hash that tells levels apart.
inline std::uint64_t level_mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// Levels of `count` items, numbered by first occurrence: map[i] is the level
// of item i, first[l] the first item of level l.  hash(i) and eq(i, j) say
// when two items are the same.  Returns false when scratch memory runs out.
template <class Hash, class Eq>
bool assign_levels(idx count, Hash hash, Eq eq, level_t *map, Scratch<idx> &first,
                   idx *nlevels) {
  *nlevels = 0;
  if (!first.allocate(count)) return false;
  if (count <= 0) return true;
  idx cap = 16;
  while (cap < 2 * count) cap *= 2;
  Scratch<level_t> table(cap);
  if (!table.ok()) return false;
  for (idx s = 0; s < cap; ++s) table[s] = -1;
  const std::uint64_t mask = static_cast<std::uint64_t>(cap - 1);
  idx nl = 0;
  for (idx i = 0; i < count; ++i) {
    std::uint64_t h = hash(i) & mask;
    for (;;) {
      const level_t l = table[static_cast<idx>(h)];
      if (l < 0) {
        table[static_cast<idx>(h)] = static_cast<level_t>(nl);
        first[nl] = i;
        map[i] = static_cast<level_t>(nl);
        ++nl;
        break;
      }
      if (eq(first[l], i)) {
        map[i] = l;
        break;
      }
      h = (h + 1) & mask;
    }
  }
  *nlevels = nl;
  return true;
}

// Levels of the rows of the n x k matrix M (column-major), by bit pattern,
// numbered by first occurrence; first[l] the first row of level l.  False
// when scratch memory runs out.
bool row_levels(const double *M, idx n, idx k, level_t *map, Scratch<idx> &first, idx *nl);

class TermEngine;

struct Levels {
  bool grouped = false;  // false: each observation is its own level
  idx n = 0, nev = 0;
  idx nbeta = 0, ngamma = 0;
  // the model's case weights (CureModel::weight), or null: the sums over
  // the rows then take each row's term times its weight
  const double *rw = nullptr;
  // long-term rows: nx distinct rows Xu (nx x nbeta, column-major); xmap(n)
  idx nx = 0;
  const double *Xu = nullptr;
  Scratch<double> Xu_own;
  Scratch<level_t> xmap;
  // long-term rows at the events: nxe levels, each a long-term level xe_x;
  // xemap(nev)
  idx nxe = 0;
  Scratch<level_t> xe_x, xemap;
  // short-term rows: nz distinct rows Zu (nz x ngamma)
  idx nz = 0;
  const double *Zu = nullptr;
  Scratch<double> Zu_own;
  // (grid position, short-term level) pairs: pg 0-based grid position, pz
  // short-term level; pmap(n)
  idx np = 0;
  Scratch<level_t> pg, pz, pmap;
  // delayed entry (only where entry positions are given): na rows with an
  // entry, whose (entry position, short-term level) pairs are pairs too;
  // for the k-th of them, ax(na) its long-term level (the row without
  // levels) and ap(na) its entry pair
  idx na = 0;
  Scratch<level_t> ax, ap;
  Scratch<double> aw;  // na: with case weights, the weight of each entry's row
  // event times: Bt, the basis rows of nt distinct event times
  idx nt = 0;
  BandRows Bt;
  // (event time, pair) of the events: ft time level, fp pair; fmap(nev)
  idx nf = 0;
  Scratch<level_t> ft, fp, fmap;
  // Counted sums (count_cells): the sums run over the levels instead of
  // the observations, each term weighted by how often it occurs.  A cell is
  // a distinct (long-term level cx, pair cp) of the rows, cn its row count;
  // xe_w and f_w are the status totals of the long-term levels at the
  // events and of the (event time, pair) levels.  The maps over the rows
  // are then released.
  bool counted = false;
  idx ncell = 0;
  Scratch<level_t> cx, cp;
  Scratch<double> cn, xe_w, f_w;
  // The engine that forms the terms of every state (choose_engine), not
  // owned: own_engine, or one set before (CorvaneExt's fast engine over
  // levels that are not grouped, model/fastrows.h).
  TermEngine *engine = nullptr;
  std::unique_ptr<TermEngine> own_engine;
};

// Levels of the model `m` (valid, with its event list) on data time, X, Z;
// the basis rows of the event times are built too.  With entryindex (grid
// positions 1..ngrid_used, 0 for entry at the origin) the pairs of the
// entries join the pairs, and every sum L3 is formed together with the
// entry sum La = sum over the rows with an entry of lambda_i F(a_i), in the
// order of the rows, as a second chain of additions in the same pass.
// False when scratch memory runs out.
// `choice`: kDecide forms levels where they save work, kGroup whatever they
// save (weighted rows, see count_cells, need them), kOwnRows never (each
// observation its own level, the rows not even hashed: the fast engine).
enum LevelChoice { kDecide, kGroup, kOwnRows };
bool build_levels(const CureModel &m, const double *time, double xl, double xr, idx nseg,
                  Levels &lv, const int *entryindex = nullptr, LevelChoice choice = kDecide);

// The grouped engine: counts the cells and the status totals of levels `lv`
// built without entries, and makes every sum a counted one:
//
//   L3 = -sum_cells cn lambda_x F_p,  L1 = sum_l xe_w_l log(lambda_l),
//   L2 = sum_f f_w_f log(f_f),
//
// whose cost depends on the levels and cells only, not on the rows.  The
// sums run in the order of the levels, on the calling thread, so the
// values do not depend on the thread count, and each is a function of the
// level terms of the state alone (the log-posterior a run carries is the one
// an evaluation of its state gives, to the last bit).  They differ from the
// ordered sums over the rows by rounding only.  Levels that are not grouped,
// or that carry entries, are left as they are (counted stays false).  False
// when scratch memory runs out.
//
// `weights` (n, positive, or nullptr for 1 each): each row stands for that
// many observations.  Data collapsed to their distinct rows (in the order
// of first occurrence) with their counts as weights give the levels, cells
// and totals of the full data, in the same order and, for whole counts,
// of the same value: the same sums to the last bit.  The model's case
// weights (CureModel::weight), where given, multiply each row's count; its
// status factors carry them already.
bool count_cells(const CureModel &m, Levels &lv, const double *weights = nullptr);

// The length of the sums over the data an iteration forms: the cells for
// counted levels, else the observations.
inline idx sum_length(const Levels &lv, idx n) { return lv.counted ? lv.ncell : n; }

// The cached terms of one state, one value per level.
enum TermArray { kEe, kC, kEw, kLambda, kLogLambda, kS, kF, kLogF, kTermArrays };
struct LevelTerms {
  double *a[kTermArrays];
  Terms t;
};
// Sizes of the term arrays.
void term_sizes(const Levels &lv, const CureModel &m, idx sizes[kTermArrays]);

// How the terms of a state are formed and summed: the arrays (an engine's
// may be longer, or hold other functions of the same coefficients) and the
// scalar parts, each set by the block that changes it, as below.
class TermEngine {
 public:
  virtual ~TermEngine() = default;
  virtual void sizes(idx sizes[kTermArrays]) const = 0;
  virtual void spline(Workers &w, const double *theta, LevelTerms &p) = 0;
  virtual void longterm(Workers &w, const double *beta, LevelTerms &p) = 0;
  virtual void shortterm(Workers &w, const double *gamma, LevelTerms &p) = 0;
  virtual void all(Workers &w, const double *theta, const double *beta, const double *gamma,
                   LevelTerms &p) = 0;
  // Whether the terms p of a state move to the long-term intercept b0 (the
  // other coefficients unchanged) without forming their arrays anew, and
  // the move itself (the scalar parts only).
  virtual bool intercept_moves(const Terms &, double) const { return false; }
  // The terms of a change of beta and gamma together: those of a beta
  // change, then those of a gamma change, which read the new lambda (the
  // same values, in one pass where the engine has one).
  virtual void regression(Workers &w, const double *beta, const double *gamma,
                          LevelTerms &p) = 0;
  virtual void move_intercept(double, LevelTerms &) {}
  // Whether the sums over the observations run on the threads too.
  virtual bool sums_shared() const { return false; }
};

// The levels' own engine, from how they were built (grouped, counted),
// unless an engine is set already; once per fit, when the levels are final
// (after count_cells).  False when memory runs out.
bool choose_engine(const CureModel &m, Levels &lv);

// Whether the sums over the observations run on the threads too (an engine
// that splits them), so that threads pay on shorter data.
inline bool sums_shared(const Levels &lv) {
  return lv.engine != nullptr && lv.engine->sums_shared();
}

// The terms a change of theta, beta or gamma forms anew, into p; each sets
// the scalar parts it changes in p.t.  (The levels' engine's.)
inline void level_spline_terms(const CureModel &, const Levels &lv, Workers &w,
                               const double *theta, LevelTerms &p) {
  lv.engine->spline(w, theta, p);
}
inline void level_longterm_terms(const CureModel &, const Levels &lv, Workers &w,
                                 const double *beta, LevelTerms &p) {
  lv.engine->longterm(w, beta, p);
}
inline void level_shortterm_terms(const CureModel &, const Levels &lv, Workers &w,
                                  const double *gamma, LevelTerms &p) {
  lv.engine->shortterm(w, gamma, p);
}
// Whether a change of the long-term intercept alone, to b0, leaves every
// term array of p as it is (an engine that keeps b0 out of its rows); then
// level_move_intercept() sets the scalar parts it changes.
inline bool level_intercept_moves(const Levels &lv, const Terms &t, double b0) {
  return lv.engine->intercept_moves(t, b0);
}
inline void level_move_intercept(const Levels &lv, double b0, LevelTerms &p) {
  lv.engine->move_intercept(b0, p);
}
// The terms of a change of beta and gamma together (TermEngine::regression).
inline void level_regression_terms(const CureModel &, const Levels &lv, Workers &w,
                                   const double *beta, const double *gamma, LevelTerms &p) {
  lv.engine->regression(w, beta, gamma, p);
}
// All terms of a state.
inline void level_all_terms(const CureModel &, const Levels &lv, Workers &w,
                            const double *theta, const double *beta, const double *gamma,
                            LevelTerms &p) {
  lv.engine->all(w, theta, beta, gamma, p);
}

}  // namespace corvane

#endif  // CORVANE_MODEL_LEVELS_H
