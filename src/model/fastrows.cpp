// The fast engine's terms (see fastrows.h).
#include "model/fastrows.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Non-temporal stores of len doubles (SSE2: two at a time where dst is
// 16-byte aligned, else one), and the fence that makes them visible to the
// other threads before the pass hands over.
inline void stream_store(double *dst, const double *src, idx len) {
#if defined(__SSE2__)
  idx k = 0;
  auto one = [&](idx j) {
    long long v;
    std::memcpy(&v, src + j, sizeof v);
    _mm_stream_si64(reinterpret_cast<long long *>(dst + j), v);
  };
  if ((reinterpret_cast<std::uintptr_t>(dst) & 15u) != 0 && len > 0) one(k++);
  for (; k + 2 <= len; k += 2) _mm_stream_pd(dst + k, _mm_loadu_pd(src + k));
  if (k < len) one(k);
#else
  std::memcpy(dst, src, static_cast<std::size_t>(len) * sizeof(double));
#endif
}

inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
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
  if (m_.weight != nullptr) {
    if (!evweight_.allocate(nev)) return false;
    for (idx k = 0; k < nev; ++k) {
      evweight_[k] = m_.ev_status[k];
      nst_ += evweight_[k];
    }
  } else {
    for (idx k = 0; k < nev; ++k) nst_ += static_cast<double>(evstatus_[k]);
  }
  intercept_ = m_.nbeta > 0;
  for (idx i = 0; i < n && intercept_; ++i) intercept_ = m_.X[i] == 1.0;
  width_ = vexp_width();
  stream_ = n >= kStreamRows;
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

void FastRows::short_rows(idx b, const double *gamma, double *ewb, LevelTerms &p) const {
  const idx n = m_.n, lo = b * kFastBlock, len = block_length(b);
  for (idx k = 0; k < len; ++k) ewb[k] = linear_row(m_.Z, n, m_.ngamma, gamma, lo + k);
  double *ew = p.a[kEw];
  const std::uint16_t *er = evrow_.get();
  for (idx e = evfirst_[b]; e < evfirst_[b + 1]; ++e) ew[n + e] = ewb[er[e]];
  vexp(width_, ewb, len, -kExpRange, kExpRange);
}

void FastRows::long_rows(idx b, const double *beta, bool unit, double *lam) {
  const idx n = m_.n, lo = b * kFastBlock, len = block_length(b);
  const idx skip = unit ? 1 : 0;
  const double *X = m_.X + skip * n;
  for (idx k = 0; k < len; ++k) lam[k] = linear_row(X, n, m_.nbeta - skip, beta + skip, lo + k);
  if (unit) {
    bool out = false;
    for (idx k = 0; k < len; ++k) out |= !(std::fabs(lam[k]) <= kUnitRange);
    out_[b] = out;
  }
  const std::uint16_t *er = evrow_.get();
  const std::int32_t *st = evstatus_.get();
  const idx e0 = evfirst_[b], e1 = evfirst_[b + 1];
  double loglam[kFastBlock];
  for (idx e = e0; e < e1; ++e) loglam[e - e0] = lam[er[e]];
  vexp(width_, lam, len, -kExpRange, kExpRange);
  double acc[kLanes] = {0.0};
  if (const double *sw = evweight_.get()) {
    for (idx e = e0; e < e1; ++e) {
      const double v = lam[er[e]];
      const double ll = normal_positive(v) ? loglam[e - e0] : std::log(v);
      double &a = acc[(e - e0) % kLanes];
      a = a + ll * sw[e];
    }
    part(kL1)[b] = lanes_total(acc);
    return;
  }
  for (idx e = e0; e < e1; ++e) {
    const double v = lam[er[e]];
    const double ll = normal_positive(v) ? loglam[e - e0] : std::log(v);
    double &a = acc[(e - e0) % kLanes];
    a = a + ll * static_cast<double>(st[e]);
  }
  part(kL1)[b] = lanes_total(acc);
}

void FastRows::cure_sum(idx b, const double *lam, const double *F) {
  const idx len = block_length(b);
  double acc[kLanes] = {0.0};
  idx k = 0;
  if (m_.weight != nullptr) {
    const double *w = m_.weight + b * kFastBlock;
    for (; k < len; ++k)
      acc[k % kLanes] = cure_add_weighted(acc[k % kLanes], lam[k], F[k], w[k]);
    part(kL3)[b] = lanes_total(acc);
    return;
  }
  for (; k + kLanes <= len; k += kLanes)
    for (int l = 0; l < kLanes; ++l) acc[l] = cure_add(acc[l], lam[k + l], F[k + l]);
  for (; k < len; ++k) acc[k % kLanes] = cure_add(acc[k % kLanes], lam[k], F[k]);
  part(kL3)[b] = lanes_total(acc);
}

void FastRows::survival_rows(idx b, const double *ewb, const double *lam, double *F,
                             const LevelTerms &p) {
  const idx n = m_.n, lo = b * kFastBlock, len = block_length(b);
  const double *C = p.a[kC], *ew = p.a[kEw], *eta = p.a[kEe];
  const level_t *pg = lv_.pg.get() + lo;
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
  cure_sum(b, lam, F);
  const std::uint16_t *er = evrow_.get();
  const std::int32_t *st = evstatus_.get();
  const idx e0 = evfirst_[b], e1 = evfirst_[b + 1];
  double acc2[kLanes] = {0.0};
  const double *sw = evweight_.get();
  for (idx e = e0; e < e1; ++e) {
    const idx r = er[e];
    const double logf = log_density(eta[e], ew[n + e], ewb[r], H[r], S[r]);
    double &a = acc2[(e - e0) % kLanes];
    // the weighted status where case weights are given; else the status,
    // as an integer
    a = a + logf * (sw != nullptr ? sw[e] : static_cast<double>(st[e]));
  }
  part(kL2)[b] = lanes_total(acc2);
}

// Where a block's rows are formed: straight into the term array, or, on
// data too large for the caches, into a buffer on the stack that is then
// written with non-temporal stores (the array's lines are not read first,
// and the next pass reads them from memory anyway).
double *FastRows::Rows::at(double *array, idx lo) { return stream ? buf : array + lo; }

void FastRows::Rows::put(double *array, idx lo, idx len) const {
  if (stream) stream_store(array + lo, buf, len);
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

void FastRows::set_L1(bool unit, const double *beta, LevelTerms &p) {
  const double r1 = total(kL1);
  p.t.unit = unit;
  if (unit) {
    p.t.b0 = beta[0];
    p.t.R1 = r1;
    p.t.L1 = r1 + beta[0] * nst_;
  } else {
    p.t.L1 = r1;
  }
}

template <class Pass>
bool FastRows::with_unit(const double *beta, Pass &&pass) {
  // the rows without the intercept where it and (checked by block) every
  // u_i are within range; else, rarely, the whole linear predictor again
  bool unit = intercept_ && std::fabs(beta[0]) <= kUnitRange;
  for (;;) {
    pass(unit);
    if (!unit) return false;
    bool out = false;
    for (idx b = 0; b < nblock_; ++b) out |= out_[b] != 0;
    if (!out) return true;
    unit = false;
  }
}

void FastRows::spline_pass(Workers &w, const double *theta, LevelTerms &p) {
  const bool dense = !all_finite(theta, m_.ncoef);
  grid_sums(m_, theta, dense, p.a[kC]);
  p.t.Q = penalty_quadratic(m_, theta);
  double *F = p.a[kF];
  const double *ew = p.a[kEw], *lambda = p.a[kLambda];
  w.run(nblock_, 2, [&](idx b0, idx b1) {
    Rows f(stream_);
    for (idx b = b0; b < b1; ++b) {
      const idx lo = b * kFastBlock;
      eta_block(b, theta, dense, p);
      survival_rows(b, ew + lo, lambda + lo, f.at(F, lo), p);
      f.put(F, lo, block_length(b));
    }
    if (stream_) stream_fence();
  });
  set_L3(p);
  p.t.L2 = total(kL2);
}

void FastRows::spline(Workers &w, const double *theta, LevelTerms &p) {
  spline_pass(w, theta, p);
}

void FastRows::longterm(Workers &w, const double *beta, LevelTerms &p) {
  double *lambda = p.a[kLambda];
  const double *F = p.a[kF];
  const bool unit = with_unit(beta, [&](bool u) {
    w.run(nblock_, 2, [&](idx b0, idx b1) {
      Rows l(stream_);
      for (idx b = b0; b < b1; ++b) {
        const idx lo = b * kFastBlock;
        double *lam = l.at(lambda, lo);
        long_rows(b, beta, u, lam);
        cure_sum(b, lam, F + lo);
        l.put(lambda, lo, block_length(b));
      }
      if (stream_) stream_fence();
    });
  });
  set_L1(unit, beta, p);
  set_L3(p);
}

void FastRows::shortterm(Workers &w, const double *gamma, LevelTerms &p) {
  double *ew = p.a[kEw], *F = p.a[kF];
  const double *lambda = p.a[kLambda];
  w.run(nblock_, 2, [&](idx b0, idx b1) {
    Rows e(stream_), f(stream_);
    for (idx b = b0; b < b1; ++b) {
      const idx lo = b * kFastBlock, len = block_length(b);
      double *ewb = e.at(ew, lo);
      short_rows(b, gamma, ewb, p);
      survival_rows(b, ewb, lambda + lo, f.at(F, lo), p);
      e.put(ew, lo, len);
      f.put(F, lo, len);
    }
    if (stream_) stream_fence();
  });
  set_L3(p);
  p.t.L2 = total(kL2);
}

void FastRows::regression_pass(Workers &w, const double *theta, bool dense, const double *beta,
                               const double *gamma, LevelTerms &p) {
  double *ew = p.a[kEw], *lambda = p.a[kLambda], *F = p.a[kF];
  const bool unit = with_unit(beta, [&](bool u) {
    w.run(nblock_, 2, [&](idx b0, idx b1) {
      Rows e(stream_), l(stream_), f(stream_);
      for (idx b = b0; b < b1; ++b) {
        const idx lo = b * kFastBlock, len = block_length(b);
        if (theta != nullptr) eta_block(b, theta, dense, p);
        double *ewb = e.at(ew, lo), *lam = l.at(lambda, lo);
        short_rows(b, gamma, ewb, p);
        long_rows(b, beta, u, lam);
        survival_rows(b, ewb, lam, f.at(F, lo), p);
        e.put(ew, lo, len);
        l.put(lambda, lo, len);
        f.put(F, lo, len);
      }
      if (stream_) stream_fence();
    });
  });
  set_L1(unit, beta, p);
  set_L3(p);
  p.t.L2 = total(kL2);
}

void FastRows::regression(Workers &w, const double *beta, const double *gamma, LevelTerms &p) {
  regression_pass(w, nullptr, false, beta, gamma, p);
}

void FastRows::all(Workers &w, const double *theta, const double *beta, const double *gamma,
                   LevelTerms &p) {
  const bool dense = !all_finite(theta, m_.ncoef);
  grid_sums(m_, theta, dense, p.a[kC]);
  p.t.Q = penalty_quadratic(m_, theta);
  regression_pass(w, theta, dense, beta, gamma, p);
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
