// fastrows.h -- CorvaneExt's fast engine: the terms of the right-censored
// log-posterior on data whose rows do not repeat (continuous covariates),
// every observation its own level (levels.h, kOwnRows).
//
// Per observation i, and per event e with row i = ev_e, it forms
//
//   lambda_i = exp(x_i beta),  exp(w_i) = exp(z_i gamma),
//   H_i = C_{g_i} exp(w_i),  S_i = exp(-H_i),  F_i = event_cdf(H_i, S_i),
//   log lambda_e = x_e beta,  log f_e = (eta_e + w_e) - H_e,
//
// the logarithms from the linear predictors themselves instead of as
// log(exp(...)): an iteration takes 4n exponentials and no logarithm, where
// the exact engine takes 4n + 4 nev calls.  F keeps the exact engine's rule
// (-expm1(-H) below H = 2^-26, posterior.h).  Where the exact engine's
// values leave the normal range -- lambda not a normal number; |eta|, |w|,
// |eta + w|, H or -log f beyond 700; NaN -- the logarithm is formed as the
// exact engine forms it, from the same exponentials, so that its zeros,
// infinities and NaNs are the same.
//
// The exponentials of n terms run through vexp (numerics/vexp.h), which
// takes std::exp beyond |x| = 708 (zeros, subnormals, infinities to the
// last bit) and, for S, where H < 2^-6: there F = 1 - S cancels, and an ulp
// of S would be 2^6 ulps or more of F.  Every term is then the exact
// engine's to a few ulps of itself.
//
// The sums L3, L1, L2 run in fixed blocks of kFastBlock observations and
// the events among them: each block's partial sum in eight interleaved
// chains (the k-th term of the block into chain k % 8, each from +0 in
// order, then added in a fixed tree), and the partials of the blocks
// combined in a fixed pairwise tree on the calling thread.  The blocks depend on n alone, and the threads take whole
// blocks, so every value, and so every draw, is the same for every thread
// count; the sums differ from the exact engine's ordered ones by rounding
// only.
//
// Where X has an intercept column (its first, every value 1), the rows
// leave it out: kLambda holds exp(u_i), u_i = x_i beta without the
// intercept b0, and the sums become L1 = R1 + b0 nst and L3 = exp(b0) R3,
// R1 and R3 those of u and exp(u), nst the sum of the event statuses
// (Terms::unit).  A change of b0 alone then costs no pass over the rows
// (intercept_moves, move_intercept): the spline step can move b0 with
// theta.  This holds while |b0| and every |u_i| stay within 300, so that
// exp(b0) exp(u_i) and exp(b0 + u_i) are both normal numbers a few ulps
// apart; beyond, the rows hold exp(x_i beta) as they would without an
// intercept (unit false), the exact engine's zeros and infinities
// included.
//
// With case weights (CureModel::weight) each row's -lambda_i F_i enters its
// block's chain times its weight, and each event's log terms times its
// weighted status (ev_status); nst is the sum of the weighted statuses.
// Without them the passes keep their unweighted operations.
//
// Term arrays (LevelTerms): kEe holds eta at the events (not its exp), kEw
// exp(w) of the n rows followed by w at the nev events, kC, kLambda and kF
// as levels.h; S, log lambda and log f are formed block by block where
// they are summed and kept nowhere (their arrays are empty): no other term
// reads them, and each pass over the rows then moves less memory.
#ifndef CORVANE_MODEL_FASTROWS_H
#define CORVANE_MODEL_FASTROWS_H

#include <cstdint>

#include "corvane_internal.h"
#include "model/levels.h"
#include "model/posterior.h"
#include "parallel/workers.h"

namespace corvane {

// Observations per block of the sums.
constexpr idx kFastBlock = 1024;
// From this many rows on the passes write their term arrays with
// non-temporal stores: the arrays of a chain no longer fit in the caches.
constexpr idx kStreamRows = idx(1) << 18;
static_assert(kFastBlock <= 65536, "a row within a block must fit 16 bits");

class FastRows final : public TermEngine {
 public:
  // m valid with n >= 1, lv built with kOwnRows and without entries; both
  // outlive the engine.
  FastRows(const CureModel &m, const Levels &lv) : m_(m), lv_(lv) {}
  // The blocks, the partial sums' scratch and the exp kernel (vexp_width());
  // false when scratch memory runs out.
  bool build();
  int width() const { return width_; }

  void sizes(idx sizes[kTermArrays]) const override;
  void spline(Workers &w, const double *theta, LevelTerms &p) override;
  void longterm(Workers &w, const double *beta, LevelTerms &p) override;
  void shortterm(Workers &w, const double *gamma, LevelTerms &p) override;
  void all(Workers &w, const double *theta, const double *beta, const double *gamma,
           LevelTerms &p) override;
  void regression(Workers &w, const double *beta, const double *gamma, LevelTerms &p) override;
  bool sums_shared() const override { return true; }
  bool intercept_moves(const Terms &t, double b0) const override;
  void move_intercept(double b0, LevelTerms &p) override;

 private:
  enum { kL3, kL1, kL2 };
  double *part(int s) { return part_.get() + s * nblock_; }
  idx block_length(idx b) const {
    const idx lo = b * kFastBlock;
    return lo + kFastBlock < m_.n ? kFastBlock : m_.n - lo;
  }
  // The parts of block b: eta at its events; exp(w) of its rows into ewb
  // (and w at its events into the term array); lambda (exp(u) with `unit`,
  // recording in out_[b] whether some |u_i| leaves the unit range) into
  // lam and the block's L1; its L3 from lam and F; and F of its rows into
  // F from ewb and the current C, with the block's L3 and L2.
  void eta_block(idx b, const double *theta, bool dense, LevelTerms &p) const;
  void short_rows(idx b, const double *gamma, double *ewb, LevelTerms &p) const;
  void long_rows(idx b, const double *beta, bool unit, double *lam);
  void cure_sum(idx b, const double *lam, const double *F);
  void survival_rows(idx b, const double *ewb, const double *lam, double *F,
                     const LevelTerms &p);
  // Where a pass forms a block's rows of one term array (see fastrows.cpp).
  struct Rows {
    explicit Rows(bool s) : stream(s) {}
    double *at(double *array, idx lo);
    void put(double *array, idx lo, idx len) const;
    const bool stream;
    double buf[kFastBlock];
  };
  // The sums of the parts s over the blocks.
  double total(int s) { return tree_sum(part(s), nblock_); }
  static double tree_sum(const double *v, idx k);
  // L1 (and Terms::unit, b0 = beta[0], R1; beta is read only with unit)
  // and L3 (exp(b0) R3 where the rows leave b0 out) from the blocks'
  // partial sums.
  void set_L1(bool unit, const double *beta, LevelTerms &p);
  void set_L3(LevelTerms &p);
  // pass(unit) with the intercept left out where it may be, again with it
  // where some row leaves the range; returns the unit that held.
  template <class Pass>
  bool with_unit(const double *beta, Pass &&pass);
  // The spline terms C and Q of theta (on this thread), then eta and the
  // survival terms by block; sets Q, L3, L2.
  void spline_pass(Workers &w, const double *theta, LevelTerms &p);
  // exp(w), lambda and F of every row in one pass (with eta at the events
  // where theta is given, C and Q then already formed); sets L1, L2, L3.
  void regression_pass(Workers &w, const double *theta, bool dense, const double *beta,
                       const double *gamma, LevelTerms &p);

  const CureModel &m_;
  const Levels &lv_;
  int width_ = 1;
  idx nblock_ = 0;
  bool intercept_ = false;  // X's first column is an intercept
  bool stream_ = false;     // rows written with non-temporal stores
  double nst_ = 0.0;        // the sum of the event statuses
  Scratch<unsigned char> out_;  // nblock: a |u_i| beyond the unit range
  Scratch<idx> evfirst_;  // nblock + 1: the first event of each block
  // the row of each event within its block, and its status: a sixth of
  // the memory of the event list that each pass reads
  Scratch<std::uint16_t> evrow_;
  Scratch<std::int32_t> evstatus_;
  // with case weights: the weighted status of each event (else empty)
  Scratch<double> evweight_;
  Scratch<double> part_;  // 3 x nblock partial sums
};

}  // namespace corvane

#endif  // CORVANE_MODEL_FASTROWS_H
