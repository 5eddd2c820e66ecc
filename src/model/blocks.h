// blocks.h -- the Metropolis blocks of the cure model, as a table the one
// sampler (sampler/sampler.h) iterates over, and the terms a block's move
// forms anew.
//
// The model has three coefficient vectors: theta (the spline of the
// baseline), beta (long-term, the cure fraction) and gamma (short-term).  A
// block is one Metropolis step per iteration on one of them, possibly
// shifting another with it (a joint move).  Its row says everything the
// sampler needs: how many coefficients move, which term arrays of
// levels.h the move forms anew, its proposal (a random walk, with the
// Cholesky factor of a proposal covariance where the run gives one, and
// the shift of a joint move), its column in the acceptance chain and the
// uniforms it draws per iteration.  The rows run in table order; the
// prior's conjugate steps (model/prior.h) run after the row that says so.
//
// A new block of an existing vector is a new row below (and its tuning:
// scale, target, covariance, read by the entry points).  A move of a new
// combination of vectors is also a case in move_terms(); a new vector also
// needs the likelihoods' kPartChanges and terms() (model/likelihood.h).
#ifndef CORVANE_MODEL_BLOCKS_H
#define CORVANE_MODEL_BLOCKS_H

#include "corvane_internal.h"
#include "model/levels.h"
#include "model/posterior.h"
#include "parallel/workers.h"

namespace corvane {

// The coefficient vectors of the model.
enum class Block { spline = 0, longterm = 1, shortterm = 2 };
constexpr int kCoefVectors = 3;
constexpr unsigned vector_bit(Block b) { return 1u << static_cast<int>(b); }

// The term arrays a move forms anew, as bits.
constexpr unsigned term_bit(TermArray a) { return 1u << a; }

// The shift of another coefficient vector in a joint move: with the step
// d = (L eps) * scale of the block, the first `rows` coefficients of
// `target` move by A d (A: rows x nmove, column-major, the run's shift of
// the block), the others stay; none when the run gives no shift, or when
// the block or the target has no coefficient to move.
struct Shift {
  bool any;        // the block can shift another vector at all
  Block target;
  bool first_only; // only the target's first coefficient (rows = 1), else all
};

struct BlockRow {
  const char *name;
  Block coefs;         // the vector the block moves
  idx fixed;           // its trailing coefficients held at fixed_value
  double fixed_value;
  unsigned changes;    // term arrays its move forms anew (term_bit)
  Shift shift;
  int column;          // its row in the acceptance chain
  int uniforms;        // uniforms drawn per iteration: one per decision
  bool then_conjugate; // the prior's conjugate steps follow this block
};

// Today's three blocks: the spline (last coefficient fixed at 10.0, the
// intercept shifted with it where the run asks), the long-term block and
// the short-term block (beta shifted with it where the run asks).
constexpr BlockRow kBlocks[] = {
    {"spline", Block::spline, 1, 10.0,
     term_bit(kEe) | term_bit(kC) | term_bit(kS) | term_bit(kF) | term_bit(kLogF),
     {true, Block::longterm, true}, 0, 1, true},
    {"longterm", Block::longterm, 0, 0.0, term_bit(kLambda) | term_bit(kLogLambda),
     {false, Block::longterm, false}, 1, 1, false},
    {"shortterm", Block::shortterm, 0, 0.0,
     term_bit(kEw) | term_bit(kS) | term_bit(kF) | term_bit(kLogF),
     {true, Block::longterm, false}, 2, 1, false}};
constexpr int kNumBlocks = static_cast<int>(sizeof kBlocks / sizeof kBlocks[0]);

// The sampler makes one Metropolis decision, one uniform, per row (the
// uniforms of an iteration are the sum of the column, which R reads through
// ext_blocks); the acceptance chain has one row per block; the conjugate
// steps run once.
constexpr bool table_consistent() {
  int conj = 0;
  for (int k = 0; k < kNumBlocks; ++k) {
    if (kBlocks[k].uniforms != 1 || kBlocks[k].column != k) return false;
    if (kBlocks[k].then_conjugate) ++conj;
  }
  return conj == 1;
}
static_assert(table_consistent(), "a block row the sampler cannot run");

// The row of block k whose vector is b, the first one; -1 for none.
constexpr int owner_row(Block b) {
  for (int k = 0; k < kNumBlocks; ++k)
    if (kBlocks[k].coefs == b) return k;
  return -1;
}

// The level terms of a move of the vectors `moved` (vector_bit) to theta,
// beta and gamma, into p.  `redirect(b)` points the arrays that vector b's
// block changes to the spare set; the arrays of the moved vectors' own
// block are redirected before the call, those of a shifted vector by the
// case that forms them.
template <class Redirect>
void move_terms(const CureModel &m, const Levels &lv, Workers &w, unsigned moved,
                const double *theta, const double *beta, const double *gamma, LevelTerms &p,
                Redirect redirect) {
  constexpr unsigned kTheta = vector_bit(Block::spline), kBeta = vector_bit(Block::longterm),
                     kGamma = vector_bit(Block::shortterm);
  switch (moved) {
    case kTheta:
      level_spline_terms(m, lv, w, theta, p);
      break;
    case kTheta | kBeta: {
      // the intercept moves with theta: by its scalar parts where the
      // engine keeps it out of the rows, else with lambda formed again
      // (before the spline terms, which read it)
      const bool scalar = level_intercept_moves(lv, p.t, beta[0]);
      if (!scalar) {
        redirect(Block::longterm);
        level_longterm_terms(m, lv, w, beta, p);
      }
      level_spline_terms(m, lv, w, theta, p);
      if (scalar) level_move_intercept(lv, beta[0], p);
      break;
    }
    case kBeta:
      level_longterm_terms(m, lv, w, beta, p);
      break;
    case kGamma:
      level_shortterm_terms(m, lv, w, gamma, p);
      break;
    case kGamma | kBeta:
      // lambda (and the long-term sums) at the proposed beta, then the
      // short-term terms, which read the proposal's lambda
      redirect(Block::longterm);
      level_regression_terms(m, lv, w, beta, gamma, p);
      break;
    default:
      break;
  }
}

}  // namespace corvane

#endif  // CORVANE_MODEL_BLOCKS_H
