// The log-posterior of the extended cure model (see terms.h).
#include "model/extended.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace extended {

namespace {

// Collects the rows where keep(i) holds.
template <class Keep>
bool collect(idx n, Keep keep, CorrectionRows &c) {
  c.count = 0;
  for (idx i = 0; i < n; ++i)
    if (keep(i)) ++c.count;
  if (!c.row.allocate(c.count)) return false;
  idx k = 0;
  for (idx i = 0; i < n; ++i)
    if (keep(i)) c.row[k++] = i;
  return true;
}

// Levels of `count` items numbered by first occurrence, as assign_levels()
// forms them; when the levels would save less than a fifth, every item is
// its own level.  Returns false when scratch memory runs out.
template <class Hash, class Eq>
bool group(idx count, Hash hash, Eq eq, Scratch<level_t> &map, Scratch<idx> &first,
           idx *nlevels, bool *grouped) {
  *nlevels = 0;
  *grouped = false;
  if (!map.allocate(count)) return false;
  idx nl = 0;
  if (!assign_levels(count, hash, eq, map.get(), first, &nl)) return false;
  *grouped = static_cast<double>(nl) < 0.8 * static_cast<double>(count);
  if (!*grouped) {
    for (idx k = 0; k < count; ++k) {
      map[k] = static_cast<level_t>(k);
      first[k] = k;
    }
    nl = count;
  }
  *nlevels = nl;
  return true;
}

// The levels of the terms of the correction rows.
bool row_levels(const Levels &lv, CorrectionRows &c) {
  if (!c.z.allocate(c.count) || !c.p.allocate(c.count) || !c.x.allocate(c.count))
    return false;
  for (idx k = 0; k < c.count; ++k) {
    const idx i = c.row[k];
    const level_t p = lv.grouped ? lv.pmap[i] : static_cast<level_t>(i);
    c.p[k] = p;
    c.z[k] = lv.pz[p];
    c.x[k] = lv.grouped ? lv.xmap[i] : static_cast<level_t>(i);
  }
  return true;
}

}  // namespace

bool extended_model(idx n, const double *time, const int *status, idx ncoef, idx nseg, double xl,
               double xr, idx ngrid, const double *grid, double gridstep,
               const int *gridindex, const double *X, idx nbeta, const double *Z,
               idx ngamma, double sd_reg, const double *K, const ExtendedInputs &in,
               ExtendedModel &x) {
  n = n > 0 ? n : 0;
  x.entryindex = in.entryindex;
  x.leftindex = in.leftindex;
  x.bhazard = in.bhazard;
  const int *li = in.leftindex;
  const double *bh = in.bhazard;
  auto is_interval = [li](idx i) { return li != nullptr && li[i] >= 0; };
  // A background rate that is not 0 (NaN included) makes the event's
  // hazard h* + lambda f.
  auto is_background = [&](idx i) {
    return bh != nullptr && status[i] != 0 && !is_interval(i) && !(bh[i] == 0.0);
  };
  if (!x.base_status.allocate(n)) return false;
  for (idx i = 0; i < n; ++i)
    x.base_status[i] = is_interval(i) || is_background(i) ? 0 : status[i];

  if (!model_frame(n, x.base_status.get(), ncoef, ngrid, gridstep, gridindex, X, nbeta, Z,
                   ngamma, sd_reg, x.m) ||
      !model_penalty(K, x.m))
    return false;
  model_weights(in.case_weights, x.m);
  x.ent.count = x.itv.count = x.bg.count = 0;
  if (!x.m.valid) return true;

  // The corrections' grid positions: 1..ngrid, or 0 for H = 0.  One outside
  // makes every value NaN, as a gridindex outside the grid does.
  const int *ei = in.entryindex;
  idx reach = x.m.ngrid_used;
  for (idx i = 0; i < n; ++i) {
    const idx a = ei ? ei[i] : 0;
    const idx l = li ? li[i] : -1;
    if (a < 0 || a > ngrid || l < -1 || l > ngrid) {
      x.m.valid = false;
      x.m.ngrid_used = 0;
      x.m.nev = 0;
      return true;
    }
    if (a > reach) reach = a;
    if (l > reach) reach = l;
  }
  // Prefix sums only: the sums up to the old reach keep their bits.
  x.m.ngrid_used = reach;

  if (!collect(n, [ei](idx i) { return ei != nullptr && ei[i] > 0; }, x.ent) ||
      !collect(n, is_interval, x.itv) || !collect(n, is_background, x.bg) ||
      !x.bg_status.allocate(x.bg.count))
    return false;
  for (idx k = 0; k < x.bg.count; ++k)
    x.bg_status[k] = static_cast<double>(status[x.bg.row[k]]);
  if (const double *w = in.case_weights)
    for (idx k = 0; k < x.bg.count; ++k) x.bg_status[k] = x.bg_status[k] * w[x.bg.row[k]];

  // Btime at the background events: a frame whose events are those rows.
  Scratch<int> bg_flag(n);
  if (!bg_flag.ok()) return false;
  for (idx i = 0; i < n; ++i) bg_flag[i] = 0;
  for (idx k = 0; k < x.bg.count; ++k) bg_flag[x.bg.row[k]] = 1;
  if (!model_frame(n, bg_flag.get(), ncoef, ngrid, gridstep, gridindex, X, nbeta, Z, ngamma,
                   sd_reg, x.bgm))
    return false;
  x.bgm.ngrid_used = 0;  // no grid rows needed
  if (!spline_rows(grid, nullptr, x.m.ngrid_used, xl, xr, nseg, ncoef, x.m.Bgrid) ||
      !spline_rows(time, x.bgm.ev.get(), x.bgm.nev, xl, xr, nseg, ncoef, x.bgm.Btime_ev) ||
      !build_levels(x.m, time, xl, xr, nseg, x.lv, ei,
                    in.weights  ? kGroup
                    : in.own_rows ? kOwnRows
                                  : kDecide))
    return false;
  if (!row_levels(x.lv, x.itv) || !row_levels(x.lv, x.bg))
    return false;
  // The intervals from H(L) = 0 and the others, with what their terms read.
  CorrectionRows &iv = x.itv;
  iv.from0.count = iv.inner.count = 0;
  for (idx k = 0; k < iv.count; ++k) ++(li[iv.row[k]] > 0 ? iv.inner : iv.from0).count;
  for (CorrectionRows::Group *g : {&iv.from0, &iv.inner}) {
    if (!g->k.allocate(g->count) || !g->left.allocate(g->count) ||
        !g->right.allocate(g->count) || !g->z_of.allocate(g->count) ||
        !g->p_of.allocate(g->count))
      return false;
    g->count = 0;
  }
  for (idx k = 0; k < iv.count; ++k) {
    const idx i = iv.row[k];
    CorrectionRows::Group &g = li[i] > 0 ? iv.inner : iv.from0;
    const idx j = g.count++;
    g.k[j] = k;
    g.left[j] = static_cast<level_t>(li[i] > 0 ? li[i] - 1 : 0);
    g.right[j] = static_cast<level_t>(gridindex[i] - 1);
    g.z_of[j] = iv.z[k];
    g.p_of[j] = iv.p[k];
  }
  // The levels of the corrections' parts (those of the entries are pairs
  // of the right-censored terms).
  bool grouped;
  CorrectionRows &v = x.itv;
  auto ihash = [&](idx k) {
    const idx i = v.row[k];
    return level_mix(level_mix(level_mix(0xbb67ae8584caa73bULL, static_cast<std::uint64_t>(li[i])),
                   static_cast<std::uint64_t>(gridindex[i])),
               static_cast<std::uint64_t>(v.z[k]));
  };
  auto ieq = [&](idx a, idx b) {
    const idx i = v.row[a], j = v.row[b];
    return li[i] == li[j] && gridindex[i] == gridindex[j] && v.z[a] == v.z[b];
  };
  if (!group(v.count, ihash, ieq, v.lev, v.first, &v.nlev, &grouped)) return false;
  auto thash = [&](idx k) {
    return level_mix(level_mix(0x3c6ef372fe94f82bULL, static_cast<std::uint64_t>(v.x[k])),
               static_cast<std::uint64_t>(v.lev[k]));
  };
  auto teq = [&](idx a, idx b) { return v.x[a] == v.x[b] && v.lev[a] == v.lev[b]; };
  return group(v.count, thash, teq, v.term, v.term_first, &v.nterm, &v.grouped_terms);
}

void background_eta(const ExtendedModel &x, const double *theta, double *eb) {
  if (x.bg.count == 0) return;
  const bool dense = !all_finite(theta, x.m.ncoef);
  rows_times(x.bgm.Btime_ev, theta, dense, eb);
  for (idx k = 0; k < x.bg.count; ++k) eb[k] = std::exp(eb[k]);
}

namespace {

// F(R) - F(L) of an interval from the grid sums at its ends, exp(w) and the
// survival S(R) at its right end that the right-censored terms formed.  A
// wide interval (H(R) - H(L) >= kWideInterval, so S(L) >= 2 S(R)) takes
// S(L) - S(R), which loses no more than two bits there; a narrow one
// S(R) (exp(H(R) - H(L)) - 1), without cancellation; where S(R) is subnormal
// or zero, S(L) (1 - exp(-(H(R) - H(L)))).  S(L) is 1 for l = 0.
constexpr double kWideInterval = 0.75;
// The three cases, from H(L), dH = H(R) - H(L) and S(R); a wide interval
// from H(L) = 0 is 1 - S(R).
inline double wide_dF(double HL, double SR) { return std::exp(-HL) - SR; }
inline double narrow_dF(double dH, double SR) { return SR * std::expm1(dH); }
inline double subnormal_dF(double HL, double dH) { return std::exp(-HL) * -std::expm1(-dH); }
inline double interval_dF(idx l, double CL, double CR, double w, double SR) {
  const double HR = CR * w;
  const double dH = (CR - CL) * w;
  if (HR <= kNormalSurvival) {
    if (dH >= kWideInterval) return l > 0 ? wide_dF(CL * w, SR) : 1.0 - SR;
    return narrow_dF(dH, SR);
  }
  return subnormal_dF(CL * w, dH);
}

// fb of the background events.
void background_parts(const ExtendedModel &x, const LevelTerms &t, ExtendedParts &p) {
  const double *ew = t.a[kEw], *S = t.a[kS];
  for (idx k = 0; k < x.bg.count; ++k)
    p.fb[k] = (p.eb[k] * ew[x.bg.z[k]]) * S[x.bg.p[k]];
}

}  // namespace

void correction_parts(const ExtendedModel &x, const LevelTerms &t, ExtendedParts &p) {
  const int *gi = x.m.gridindex;
  const double *C = t.a[kC], *ew = t.a[kEw], *S = t.a[kS];
  const CorrectionRows &v = x.itv;
  background_parts(x, t, p);
  for (idx q = 0; q < v.nlev; ++q) {
    const idx k = v.first[q];
    const idx i = v.row[k];
    const idx l = x.leftindex[i];
    const double CL = l > 0 ? C[l - 1] : 0.0;
    const double dF = interval_dF(l, CL, C[gi[i] - 1], ew[v.z[k]], S[v.p[k]]);
    p.dF[q] = dF;
    p.logdF[q] = std::log(dF);
  }
}

namespace {

// log(expm1(v)) below v = 2.5 as log(v) + y + log(sinh(y) / y) with
// y = v / 2, and log(sinh(y) / y) = t P(t), t = y^2 < 1.5625.  P is the
// polynomial of degree 11 that interpolates the series sum over n >= 1 of
// (-1)^(n+1) zeta(2n) / (n pi^(2n)) t^(n-1) (the series of
// 2^(2n) B_2n / (2n (2n)!)) at the Chebyshev points of [0, 1.5625]; it
// departs from the series by less than 1e-18 there.  Summed in pairs, pairs
// of pairs, ... (Estrin), so that the products of different pairs overlap.
// T is double or a vector of doubles: the operations are the same, element
// by element, and so are the results.
template <class T>
inline T log_expm1_series(T v, T logv) {
  const T y = v * 0.5;
  const T t = y * y;
  const T t2 = t * t;
  const T t4 = t2 * t2;
  const T t8 = t4 * t4;
  const T q0 = 0.16666666666666666 + -0.0055555555555555488 * t;
  const T q1 = 0.0003527336860667172 + -2.645502645056221e-05 * t;
  const T q2 = 2.1377798838770468e-06 + -1.8036689600725659e-07 * t;
  const T q3 = 1.5661074018239975e-08 + -1.3878988138834635e-09 * t;
  const T q4 = 1.2448875989583334e-10 + -1.1003512666666666e-11 * t;
  const T q5 = 8.6296575999999996e-13 + -4.2926079999999999e-14 * t;
  const T r0 = q0 + q1 * t2, r1 = q2 + q3 * t2, r2 = q4 + q5 * t2;
  const T P = (r0 + r1 * t4) + r2 * t8;
  return logv + (y + P * t);
}

constexpr double kSeriesEnd = 2.5;

// log(expm1(v)) for v >= 0 and logv = log(v), to full precision and without
// overflow: the series below v = 2.5 (no transcendental call beyond the
// caller's logv), log(exp(v) - 1) up to 30, v + log1p(-exp(-v)) above.
inline double log_expm1_inline(double v, double logv) {
  if (v < kSeriesEnd) return log_expm1_series(v, logv);
  // From v = 2.5 on, exp(v) - 1 loses less than a bit.
  if (v <= 30.0) return std::log(std::exp(v) - 1.0);
  return v + std::log1p(-std::exp(-v));
}

// Two doubles, added and multiplied element by element.
typedef double double2 __attribute__((vector_size(16)));

// out(count) = log_expm1(v, logv) element by element: the series two
// elements at a time (whatever v is), then the values from 2.5 on, and NaN,
// one by one.
void log_expm1_terms(idx count, const double *v, const double *logv, double *out) {
  idx k = 0;
  for (; k + 2 <= count; k += 2) {
    double2 a, b;
    std::memcpy(&a, v + k, sizeof a);
    std::memcpy(&b, logv + k, sizeof b);
    const double2 r = log_expm1_series(a, b);
    std::memcpy(out + k, &r, sizeof r);
  }
  for (; k < count; ++k) out[k] = log_expm1_series(v[k], logv[k]);
  for (k = 0; k < count; ++k)
    if (!(v[k] < kSeriesEnd)) out[k] = log_expm1_inline(v[k], logv[k]);
}

// E plus the terms of the rows, two rows at a time: their terms (the
// series, or one by one from 2.5 on) and then, one after the other, their
// additions to E, which overlap with the series of the next two.  Own: every
// interval its own level; Grouped: x'beta by long-term level in xb.
template <bool Own, bool Grouped>
double interval_rows(const CorrectionRows &v, const Levels &lv, idx nbeta, double E,
                     const double *beta, const double *lambda, const double *dF,
                     const double *logdF, const double *xb) {
  const idx count = v.count;
  const level_t *lev = v.lev.get(), *xlev = v.x.get();
  auto xbeta = [&](level_t l) {
    return Grouped ? xb[l] : linear_row(lv.Xu, lv.nx, nbeta, beta, l);
  };
  auto level = [&](idx k) { return Own ? k : static_cast<idx>(lev[k]); };
  idx k = 0;
  for (; k + 2 <= count; k += 2) {
    const idx q0 = level(k), q1 = level(k + 1);
    const level_t x0 = xlev[k], x1 = xlev[k + 1];
    const double2 a = {lambda[x0] * dF[q0], lambda[x1] * dF[q1]};
    const double2 b = {xbeta(x0) + logdF[q0], xbeta(x1) + logdF[q1]};
    const double2 r = log_expm1_series(a, b);
    double r0 = r[0], r1 = r[1];
    if (!(a[0] < kSeriesEnd)) r0 = log_expm1_inline(a[0], b[0]);
    if (!(a[1] < kSeriesEnd)) r1 = log_expm1_inline(a[1], b[1]);
    E = E + r0;
    E = E + r1;
  }
  for (; k < count; ++k) {
    const idx q = level(k);
    const level_t xl = xlev[k];
    E = E + log_expm1_inline(lambda[xl] * dF[q], xbeta(xl) + logdF[q]);
  }
  return E;
}

// E plus the interval terms log(expm1(lambda (F(R) - F(L)))) in the order of
// the rows, from dF and logdF by interval level; log(lambda (F(R) - F(L)))
// is x'beta + log(F(R) - F(L)), so that no logarithm is formed when only
// beta moves.  x'beta is formed once per long-term level, the terms once per
// term level where those are grouped.
double interval_sum(const ExtendedModel &x, double E, const double *beta, const double *lambda,
                    const double *dF, const double *logdF, double *g) {
  const CorrectionRows &v = x.itv;
  const Levels &lv = x.lv;
  const idx count = v.count;
  if (count == 0) return E;
  double *val = g, *logval = g + count, *term = g + 2 * count, *xb = g + 3 * count;
  const idx nbeta = x.m.nbeta;
  if (const double *w = x.m.weight) {
    // case weights: each row's term, as the other paths form it, times its
    // weight, in the order of the rows
    for (idx k = 0; k < count; ++k) {
      const level_t q = v.lev[k], xl = v.x[k];
      const double xbeta = linear_row(lv.Xu, lv.nx, nbeta, beta, xl);
      E = E + log_expm1_inline(lambda[xl] * dF[q], xbeta + logdF[q]) * w[v.row[k]];
    }
    return E;
  }
  if (lv.grouped)
    for (idx l = 0; l < lv.nx; ++l) xb[l] = linear_row(lv.Xu, lv.nx, nbeta, beta, l);
  if (v.grouped_terms) {
    for (idx u = 0; u < v.nterm; ++u) {
      const idx k = v.term_first[u];
      const level_t q = v.lev[k], xl = v.x[k];
      val[u] = lambda[xl] * dF[q];
      logval[u] = (lv.grouped ? xb[xl] : linear_row(lv.Xu, lv.nx, nbeta, beta, xl)) + logdF[q];
    }
    log_expm1_terms(v.nterm, val, logval, term);
    for (idx k = 0; k < count; ++k) E = E + term[v.term[k]];
    return E;
  }
  const bool own = v.nlev == count;
  if (own)
    return lv.grouped ? interval_rows<true, true>(v, lv, nbeta, E, beta, lambda, dF, logdF, xb)
                      : interval_rows<true, false>(v, lv, nbeta, E, beta, lambda, dF, logdF, xb);
  return lv.grouped ? interval_rows<false, true>(v, lv, nbeta, E, beta, lambda, dF, logdF, xb)
                    : interval_rows<false, false>(v, lv, nbeta, E, beta, lambda, dF, logdF, xb);
}

// E plus the terms of the background events.
double background_sum(const ExtendedModel &x, double E, const double *lambda,
                      const ExtendedParts &p) {
  for (idx k = 0; k < x.bg.count; ++k) {
    const double b = x.bhazard[x.bg.row[k]];
    E = E + std::log(b + lambda[x.bg.x[k]] * p.fb[k]) * x.bg_status[k];
  }
  return E;
}

}  // namespace

idx correction_scratch(const ExtendedModel &x) {
  return x.itv.count > 0 ? 3 * x.itv.count + (x.lv.grouped ? x.lv.nx : 0) : 0;
}

double correction_sum(const ExtendedModel &x, double La, const double *beta, const double *lambda,
                      const ExtendedParts &p, double *g) {
  const double E = interval_sum(x, La, beta, lambda, p.dF, p.logdF, g);
  return background_sum(x, E, lambda, p);
}

double correction_terms(const ExtendedModel &x, const LevelTerms &t, const double *beta,
                        const double *lambda, ExtendedParts &p, double *g, idx *order) {
  const CorrectionRows &v = x.itv;
  if (v.nlev != v.count) {
    correction_parts(x, t, p);
    return correction_sum(x, t.t.La, beta, lambda, p, g);
  }
  // Every interval its own level: F(R) - F(L) of every row, then their
  // logarithms, each loop free of waits on the previous row.  The values
  // are those of correction_parts (interval_dF).  The rows are first listed
  // by the case of interval_dF that they take, so that each case runs as a
  // loop of its own, without branches that depend on the data: the rows
  // from H(L) = 0 and the others apart (as the model lists them), and within
  // them the wide intervals, the narrow ones and those with a subnormal
  // S(R) (each list formed by one store and one addition per row).
  background_parts(x, t, p);
  const double *C = t.a[kC], *ew = t.a[kEw], *S = t.a[kS];
  double *dF = p.dF, *logdF = p.logdF;
  const idx count = v.count;
  // H(L), H(R) - H(L) and S(R) of each row
  double *HL = g, *dH = g + count, *SR = g + 2 * count;
  // the lists: the wide intervals from H(L) = 0 and the other wide ones
  // (from the front and the back of `wide`), the narrow ones, those with a
  // subnormal S(R)
  idx *wide = order, *narrow = order + count, *tiny = order + 2 * count;
  idx nw0 = 0, nw1 = count, nn = 0, nt = 0;
  {
    // H(L) = 0
    const CorrectionRows::Group &g = v.from0;
    const idx *gk = g.k.get();
    const level_t *gr = g.right.get(), *gz = g.z_of.get(), *gp = g.p_of.get();
    for (idx j = 0; j < g.count; ++j) {
      const idx k = gk[j];
      const double CR = C[gr[j]];
      const double w = ew[gz[j]];
      const double HR = CR * w;
      const double d = (CR - 0.0) * w;
      HL[k] = 0.0 * w;
      dH[k] = d;
      SR[k] = S[gp[j]];
      const bool normal = HR <= kNormalSurvival;
      const bool is_wide = normal & (d >= kWideInterval);
      wide[nw0] = k;
      nw0 += static_cast<idx>(is_wide);
      narrow[nn] = k;
      nn += static_cast<idx>(normal & !is_wide);
      tiny[nt] = k;
      nt += static_cast<idx>(!normal);
    }
  }
  {
    const CorrectionRows::Group &g = v.inner;
    const idx *gk = g.k.get();
    const level_t *gl = g.left.get(), *gr = g.right.get(), *gz = g.z_of.get(),
                  *gp = g.p_of.get();
    for (idx j = 0; j < g.count; ++j) {
      const idx k = gk[j];
      const double CL = C[gl[j]];
      const double CR = C[gr[j]];
      const double w = ew[gz[j]];
      const double HR = CR * w;
      const double d = (CR - CL) * w;
      HL[k] = CL * w;
      dH[k] = d;
      SR[k] = S[gp[j]];
      const bool normal = HR <= kNormalSurvival;
      const bool is_wide = normal & (d >= kWideInterval);
      // the back of `wide` holds count - nw0 places, at least one for this row
      wide[nw1 - 1] = k;
      nw1 -= static_cast<idx>(is_wide);
      narrow[nn] = k;
      nn += static_cast<idx>(normal & !is_wide);
      tiny[nt] = k;
      nt += static_cast<idx>(!normal);
    }
  }
  // Each case with the logarithms of its values: values of one case lie in
  // one range, and so take the same paths through the logarithm.
  for (idx j = 0; j < nw0; ++j) {
    const idx k = wide[j];
    dF[k] = 1.0 - SR[k];
    logdF[k] = std::log(dF[k]);
  }
  for (idx j = nw1; j < count; ++j) {
    const idx k = wide[j];
    dF[k] = wide_dF(HL[k], SR[k]);
    logdF[k] = std::log(dF[k]);
  }
  for (idx j = 0; j < nn; ++j) {
    const idx k = narrow[j];
    dF[k] = narrow_dF(dH[k], SR[k]);
    logdF[k] = std::log(dF[k]);
  }
  for (idx j = 0; j < nt; ++j) {
    const idx k = tiny[j];
    dF[k] = subnormal_dF(HL[k], dH[k]);
    logdF[k] = std::log(dF[k]);
  }
  const double E = interval_sum(x, t.t.La, beta, lambda, dF, logdF, g);
  return background_sum(x, E, lambda, p);
}

}  // namespace extended
}  // namespace corvane
