// The fast engine's terms (see fastrows.h).
#include "model/fastrows.h"

#include <cfloat>
#include <cmath>

#include "numerics/vexp.h"

namespace corvane {

namespace {

// exp arguments beyond which vexp takes std::exp (its results leave the
// normal range soon after), and H below which S does (1 - S cancels).
constexpr double kExpRange = 708.0;
constexpr double kCancelling = 0x1p-6;
// Linear predictors and log densities within which the exact engine's
// products are normal numbers.
constexpr double kLogRange = 700.0;
// |b0| and |u_i| within which the rows leave the intercept out (fastrows.h):
// exp(b0) exp(u) is then a few ulps from exp(b0 + u), both far inside the
// normal range, and so are the sums (n exp(600) is finite).
constexpr double kUnitRange = 300.0;

inline bool normal_positive(double v) { return v >= DBL_MIN && v <= DBL_MAX; }

// log f = (eta + w) - H, or, where the exact engine's product leaves the
// normal range, its own log((exp(eta) exp(w)) S).
inline double log_density(double eta, double w, double ew, double H, double S) {
  const double u = eta + w;
  if (std::fabs(eta) < kLogRange && std::fabs(w) < kLogRange && std::fabs(u) < kLogRange &&
      std::fabs(H) < kLogRange && u - H > -kLogRange)
    return u - H;
  return std::log((std::exp(eta) * ew) * S);
}

// Sums in kLanes interleaved chains (the k-th term of a block into chain
// k % kLanes, each from +0 in order), added in a fixed tree: the additions
// of neighbouring terms do not wait for one another.
constexpr int kLanes = 8;
inline double lanes_total(const double *a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

}  // namespace

bool FastRows::build() {
  const idx n = m_.n;
  nblock_ = (n + kFastBlock - 1) / kFastBlock;
  const idx nev = m_.nev;
  if (!evfirst_.allocate(nblock_ + 1) || !part_.allocate(3 * nblock_) ||
      !evrow_.allocate(nev) || !evstatus_.allocate(nev) || !out_.allocate(nblock_))
    return false;
  const idx *ev = m_.ev.get();
  idx e = 0;
  for (idx b = 0; b < nblock_; ++b) {
    while (e < nev && ev[e] < b * kFastBlock) ++e;
    evfirst_[b] = e;
  }
  evfirst_[nblock_] = nev;
  // status as the driver reads it (an int, model_frame's ev_status)
  for (idx k = 0; k < nev; ++k) {
    evrow_[k] = static_cast<std::uint16_t>(ev[k] % kFastBlock);
    evstatus_[k] = static_cast<std::int32_t>(m_.ev_status[k]);
  }
  for (idx k = 0; k < 3 * nblock_; ++k) part_[k] = 0.0;
  for (idx b = 0; b < nblock_; ++b) out_[b] = 0;
  nst_ = 0.0;
  for (idx k = 0; k < nev; ++k) nst_ += static_cast<double>(evstatus_[k]);
  intercept_ = m_.nbeta > 0;
  for (idx i = 0; i < n && intercept_; ++i) intercept_ = m_.X[i] == 1.0;
  width_ = vexp_width();
  return true;
}

void FastRows::sizes(idx sizes[kTermArrays]) const {
  sizes[kEe] = m_.nev;
  sizes[kC] = m_.ngrid_used;
  sizes[kEw] = m_.n + m_.nev;
  sizes[kLambda] = m_.n;
  sizes[kLogLambda] = 0;
  sizes[kS] = 0;
  sizes[kF] = m_.n;
  sizes[kLogF] = 0;
}

double FastRows::tree_sum(const double *v, idx k) {
  if (k <= 0) return 0.0;
  if (k == 1) return v[0];
  const idx h = k / 2;
  return tree_sum(v, h) + tree_sum(v + h, k - h);
}

void FastRows::eta_block(idx b, const double *theta, bool dense, LevelTerms &p) const {
  double *eta = p.a[kEe];
  for (idx e = evfirst_[b]; e < evfirst_[b + 1]; ++e) eta[e] = row_dot(lv_.Bt, e, theta, dense);
}

void FastRows::shortterm_block(idx b, const double *gamma, LevelTerms &p) const {
  const idx n = m_.n, lo = b * kFastBlock, hi = lo + kFastBlock < n ? lo + kFastBlock : n;
  double *ew = p.a[kEw];
  for (idx i = lo; i < hi; ++i) ew[i] = linear_row(m_.Z, n, m_.ngamma, gamma, i);
  const std::uint16_t *er = evrow_.get();
  for (idx e = evfirst_[b]; e < evfirst_[b + 1]; ++e) ew[n + e] = ew[lo + er[e]];
  vexp(width_, ew + lo, hi - lo, -kExpRange, kExpRange);
}

void FastRows::longterm_block(idx b, const double *beta, bool unit, LevelTerms &p) {
  const idx n = m_.n, lo = b * kFastBlock, hi = lo + kFastBlock < n ? lo + kFastBlock : n;
  double *lambda = p.a[kLambda];
  const idx skip = unit ? 1 : 0;
  const double *X = m_.X + skip * n;
  for (idx i = lo; i < hi; ++i) lambda[i] = linear_row(X, n, m_.nbeta - skip, beta + skip, i);
  if (unit) {
    bool out = false;
    for (idx i = lo; i < hi; ++i) out |= !(std::fabs(lambda[i]) <= kUnitRange);
    out_[b] = out;
  }
  const std::uint16_t *er = evrow_.get();
  const std::int32_t *st = evstatus_.get();
  const idx e0 = evfirst_[b], e1 = evfirst_[b + 1];
  const double *lam = lambda + lo;
  double loglam[kFastBlock];
  for (idx e = e0; e < e1; ++e) loglam[e - e0] = lam[er[e]];
  vexp(width_, lambda + lo, hi - lo, -kExpRange, kExpRange);
  double acc[kLanes] = {0.0};
  for (idx e = e0; e < e1; ++e) {
    const double v = lam[er[e]];
    const double ll = normal_positive(v) ? loglam[e - e0] : std::log(v);
    double &a = acc[(e - e0) % kLanes];
    a = a + ll * static_cast<double>(st[e]);
  }
  part(kL1)[b] = lanes_total(acc);
}

void FastRows::cure_block(idx b, const LevelTerms &p) {
  const idx n = m_.n, lo = b * kFastBlock, hi = lo + kFastBlock < n ? lo + kFastBlock : n;
  const double *lambda = p.a[kLambda], *F = p.a[kF];
  double acc[kLanes] = {0.0};
  idx i = lo;
  for (; i + kLanes <= hi; i += kLanes)
    for (int l = 0; l < kLanes; ++l) acc[l] = cure_add(acc[l], lambda[i + l], F[i + l]);
  for (; i < hi; ++i) acc[(i - lo) % kLanes] = cure_add(acc[(i - lo) % kLanes], lambda[i], F[i]);
  part(kL3)[b] = lanes_total(acc);
}

void FastRows::survival_block(idx b, LevelTerms &p) {
  const idx n = m_.n, lo = b * kFastBlock, hi = lo + kFastBlock < n ? lo + kFastBlock : n;
  const idx len = hi - lo;
  const double *C = p.a[kC], *ew = p.a[kEw], *lambda = p.a[kLambda], *eta = p.a[kEe];
  double *F = p.a[kF] + lo;
  const level_t *pg = lv_.pg.get() + lo;
  const double *ewb = ew + lo, *lam = lambda + lo;
  // H and S of the block's rows
  double H[kFastBlock], S[kFastBlock];
  for (idx k = 0; k < len; ++k) {
    H[k] = C[pg[k]] * ewb[k];
    S[k] = -H[k];
  }
  vexp(width_, S, len, -kExpRange, -kCancelling);
  // F = event_cdf(H, S): 1 - S throughout (a loop without branches), then
  // -expm1(-H) where H < 2^-26, if anywhere
  bool small = false;
  for (idx k = 0; k < len; ++k) {
    F[k] = 1.0 - S[k];
    small |= H[k] < kSmallHazard;
  }
  if (small)
    for (idx k = 0; k < len; ++k)
      if (H[k] < kSmallHazard) F[k] = event_cdf(H[k], S[k]);
  double acc[kLanes] = {0.0};
  idx k = 0;
  for (; k + kLanes <= len; k += kLanes)
    for (int l = 0; l < kLanes; ++l) acc[l] = cure_add(acc[l], lam[k + l], F[k + l]);
  for (; k < len; ++k) acc[k % kLanes] = cure_add(acc[k % kLanes], lam[k], F[k]);
  part(kL3)[b] = lanes_total(acc);
  const std::uint16_t *er = evrow_.get();
  const std::int32_t *st = evstatus_.get();
  const idx e0 = evfirst_[b], e1 = evfirst_[b + 1];
  double acc2[kLanes] = {0.0};
  for (idx e = e0; e < e1; ++e) {
    const idx r = er[e];
    const double logf = log_density(eta[e], ew[n + e], ewb[r], H[r], S[r]);
    double &a = acc2[(e - e0) % kLanes];
    a = a + logf * static_cast<double>(st[e]);
  }
  part(kL2)[b] = lanes_total(acc2);
}

void FastRows::set_L3(LevelTerms &p) {
  const double r3 = total(kL3);
  if (p.t.unit) {
    p.t.R3 = r3;
    p.t.L3 = std::exp(p.t.b0) * r3;
  } else {
    p.t.L3 = r3;
  }
}

void FastRows::spline_pass(Workers &w, const double *theta, LevelTerms &p) {
  const bool dense = !all_finite(theta, m_.ncoef);
  grid_sums(m_, theta, dense, p.a[kC]);
  p.t.Q = penalty_quadratic(m_, theta);
  w.run(nblock_, 2, [&](idx b0, idx b1) {
    for (idx b = b0; b < b1; ++b) {
      eta_block(b, theta, dense, p);
      survival_block(b, p);
    }
  });
  set_L3(p);
  p.t.L2 = total(kL2);
}

void FastRows::spline(Workers &w, const double *theta, LevelTerms &p) {
  spline_pass(w, theta, p);
}

void FastRows::longterm_pass(Workers &w, const double *beta, LevelTerms &p, bool with_short,
                             const double *gamma) {
  // the rows without the intercept where it and (checked by block) every
  // u_i are within range; else, rarely, the whole linear predictor again
  bool unit = intercept_ && std::fabs(beta[0]) <= kUnitRange;
  for (int pass = 0; pass < 2; ++pass) {
    w.run(nblock_, 2, [&](idx b0, idx b1) {
      for (idx b = b0; b < b1; ++b) {
        if (with_short && pass == 0) shortterm_block(b, gamma, p);
        longterm_block(b, beta, unit, p);
        if (!with_short) cure_block(b, p);
      }
    });
    if (!unit) break;
    bool out = false;
    for (idx b = 0; b < nblock_; ++b) out |= out_[b] != 0;
    if (!out) break;
    unit = false;
  }
  const double r1 = total(kL1);
  p.t.unit = unit;
  if (unit) {
    p.t.b0 = beta[0];
    p.t.R1 = r1;
    p.t.L1 = r1 + beta[0] * nst_;
  } else {
    p.t.L1 = r1;
  }
  if (!with_short) set_L3(p);
}

void FastRows::longterm(Workers &w, const double *beta, LevelTerms &p) {
  longterm_pass(w, beta, p, false, nullptr);
}

void FastRows::shortterm(Workers &w, const double *gamma, LevelTerms &p) {
  w.run(nblock_, 2, [&](idx b0, idx b1) {
    for (idx b = b0; b < b1; ++b) {
      shortterm_block(b, gamma, p);
      survival_block(b, p);
    }
  });
  set_L3(p);
  p.t.L2 = total(kL2);
}

void FastRows::all(Workers &w, const double *theta, const double *beta, const double *gamma,
                   LevelTerms &p) {
  longterm_pass(w, beta, p, true, gamma);
  spline_pass(w, theta, p);
}

bool FastRows::intercept_moves(const Terms &t, double b0) const {
  return t.unit && std::fabs(b0) <= kUnitRange;
}

void FastRows::move_intercept(double b0, LevelTerms &p) {
  p.t.b0 = b0;
  p.t.L1 = p.t.R1 + b0 * nst_;
  p.t.L3 = std::exp(b0) * p.t.R3;
}

}  // namespace corvane
