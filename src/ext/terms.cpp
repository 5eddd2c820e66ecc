// The log-posterior of the extended cure model (see terms.h).
#include "ext/terms.h"

#include <cmath>
#include <cstdint>

namespace corvane {
namespace ext {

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

bool ext_model(idx n, const double *time, const int *status, idx ncoef, idx nseg, double xl,
               double xr, idx ngrid, const double *grid, double gridstep,
               const int *gridindex, const double *X, idx nbeta, const double *Z,
               idx ngamma, double sd_reg, const double *K, const ExtInputs &in,
               ExtModel &x) {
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
      !build_levels(x.m, time, xl, xr, nseg, x.lv, ei))
    return false;
  if (!row_levels(x.lv, x.itv) || !row_levels(x.lv, x.bg))
    return false;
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

void background_eta(const ExtModel &x, const double *theta, double *eb) {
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
inline double interval_dF(idx l, double CL, double CR, double w, double SR) {
  const double HR = CR * w;
  const double dH = (CR - CL) * w;
  if (HR <= kNormalSurvival) {
    if (dH >= kWideInterval) return (l > 0 ? std::exp(-(CL * w)) : 1.0) - SR;
    return SR * std::expm1(dH);
  }
  return std::exp(-(CL * w)) * -std::expm1(-dH);
}

// fb of the background events.
void background_parts(const ExtModel &x, const LevelTerms &t, ExtParts &p) {
  const double *ew = t.a[kEw], *S = t.a[kS];
  for (idx k = 0; k < x.bg.count; ++k)
    p.fb[k] = (p.eb[k] * ew[x.bg.z[k]]) * S[x.bg.p[k]];
}

}  // namespace

void correction_parts(const ExtModel &x, const LevelTerms &t, ExtParts &p) {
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

inline double log_expm1_inline(double v, double logv) {
  if (v < 2.5) {
    // log(expm1(v)) = log(v) + y + log(sinh(y) / y) with y = v / 2, and
    // log(sinh(y) / y) = t P(t), t = y^2 < 1.5625.  P is the polynomial of
    // degree 11 that interpolates the series sum over n >= 1 of
    // (-1)^(n+1) zeta(2n) / (n pi^(2n)) t^(n-1) (the series of
    // 2^(2n) B_2n / (2n (2n)!)) at the Chebyshev points of [0, 1.5625]; it
    // departs from the series by less than 1e-18 there.  Summed in pairs,
    // pairs of pairs, ... (Estrin), so that the products of different pairs
    // overlap.
    const double y = v * 0.5;
    const double t = y * y;
    const double t2 = t * t;
    const double t4 = t2 * t2;
    const double t8 = t4 * t4;
    const double q0 = 0.16666666666666666 + -0.0055555555555555488 * t;
    const double q1 = 0.0003527336860667172 + -2.645502645056221e-05 * t;
    const double q2 = 2.1377798838770468e-06 + -1.8036689600725659e-07 * t;
    const double q3 = 1.5661074018239975e-08 + -1.3878988138834635e-09 * t;
    const double q4 = 1.2448875989583334e-10 + -1.1003512666666666e-11 * t;
    const double q5 = 8.6296575999999996e-13 + -4.2926079999999999e-14 * t;
    const double r0 = q0 + q1 * t2, r1 = q2 + q3 * t2, r2 = q4 + q5 * t2;
    const double P = (r0 + r1 * t4) + r2 * t8;
    return logv + (y + P * t);
  }
  // From v = 2.5 on, exp(v) - 1 loses less than a bit.
  if (v <= 30.0) return std::log(std::exp(v) - 1.0);
  return v + std::log1p(-std::exp(-v));
}

}  // namespace

double log_expm1(double v, double logv) { return log_expm1_inline(v, logv); }

double correction_sum(const ExtModel &x, double La, const double *beta, const double *lambda,
                      const ExtParts &p, double *g) {
  const CureModel &m = x.m;
  const CorrectionRows &v = x.itv;
  double E = La;
  // log(lambda (F(R) - F(L))) as x'beta + log(F(R) - F(L)): no logarithm
  // when only beta moves
  auto interval_term = [&](idx k) {
    const level_t q = v.lev[k];
    const double logv = linear_row(m.X, m.n, m.nbeta, beta, v.row[k]) + p.logdF[q];
    return log_expm1_inline(lambda[v.x[k]] * p.dF[q], logv);
  };
  if (v.grouped_terms) {
    for (idx u = 0; u < v.nterm; ++u) g[u] = interval_term(v.term_first[u]);
    for (idx k = 0; k < v.count; ++k) E = E + g[v.term[k]];
  } else if (v.nlev == v.count && !x.lv.grouped) {
    // every interval its own level, every level of the right-censored
    // terms its row
    const idx *row = v.row.get();
    for (idx k = 0; k < v.count; ++k) {
      const idx i = row[k];
      const double logv = linear_row(m.X, m.n, m.nbeta, beta, i) + p.logdF[k];
      E = E + log_expm1_inline(lambda[i] * p.dF[k], logv);
    }
  } else {
    for (idx k = 0; k < v.count; ++k) E = E + interval_term(k);
  }
  for (idx k = 0; k < x.bg.count; ++k) {
    const double b = x.bhazard[x.bg.row[k]];
    E = E + std::log(b + lambda[x.bg.x[k]] * p.fb[k]) * x.bg_status[k];
  }
  return E;
}

double correction_terms(const ExtModel &x, const LevelTerms &t, const double *beta,
                        const double *lambda, ExtParts &p, double *g) {
  const CorrectionRows &v = x.itv;
  if (v.nlev != v.count || v.grouped_terms) {
    correction_parts(x, t, p);
    return correction_sum(x, t.t.La, beta, lambda, p, g);
  }
  // Every interval its own level: F(R) - F(L) of every row, then their
  // logarithms, then the terms with E, each loop free of waits on the
  // previous row.  The values and the order of E are those of
  // correction_sum.
  background_parts(x, t, p);
  const CureModel &m = x.m;
  const int *gi = m.gridindex;
  const double *C = t.a[kC], *ew = t.a[kEw], *S = t.a[kS];
  double *dF = p.dF, *logdF = p.logdF;
  const idx *row = v.row.get();
  const int *li = x.leftindex;
  // Without levels of the right-censored terms every level is the row.
  const bool own = !x.lv.grouped;
  for (idx k = 0; k < v.count; ++k) {
    const idx i = row[k];
    const idx l = li[i];
    const double CL = l > 0 ? C[l - 1] : 0.0;
    dF[k] = own ? interval_dF(l, CL, C[gi[i] - 1], ew[i], S[i])
                : interval_dF(l, CL, C[gi[i] - 1], ew[v.z[k]], S[v.p[k]]);
  }
  for (idx k = 0; k < v.count; ++k) logdF[k] = std::log(dF[k]);
  double E = t.t.La;
  for (idx k = 0; k < v.count; ++k) {
    const idx i = row[k];
    const double logv = linear_row(m.X, m.n, m.nbeta, beta, i) + logdF[k];
    E = E + log_expm1_inline(lambda[own ? i : v.x[k]] * dF[k], logv);
  }
  for (idx k = 0; k < x.bg.count; ++k) {
    const double b = x.bhazard[x.bg.row[k]];
    E = E + std::log(b + lambda[x.bg.x[k]] * p.fb[k]) * x.bg_status[k];
  }
  return E;
}

}  // namespace ext
}  // namespace corvane
