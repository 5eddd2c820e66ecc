// The log-posterior of the extended cure model (see terms.h).
#include "ext/terms.h"

#include <cmath>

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
      !build_levels(x.m, time, xl, xr, nseg, x.lv))
    return false;
  return row_levels(x.lv, x.ent) && row_levels(x.lv, x.itv) && row_levels(x.lv, x.bg);
}

void background_eta(const ExtModel &x, const double *theta, double *eb) {
  if (x.bg.count == 0) return;
  const bool dense = !all_finite(theta, x.m.ncoef);
  rows_times(x.bgm.Btime_ev, theta, dense, eb);
  for (idx k = 0; k < x.bg.count; ++k) eb[k] = std::exp(eb[k]);
}

void correction_parts(const ExtModel &x, const LevelTerms &t, ExtParts &p) {
  const int *gi = x.m.gridindex;
  const double *C = t.a[kC], *ew = t.a[kEw], *S = t.a[kS];
  for (idx k = 0; k < x.ent.count; ++k) {
    const idx i = x.ent.row[k];
    const double H = C[x.entryindex[i] - 1] * ew[x.ent.z[k]];
    p.Fa[k] = event_cdf(H, std::exp(-H));
  }
  for (idx k = 0; k < x.itv.count; ++k) {
    const idx i = x.itv.row[k];
    const idx l = x.leftindex[i];
    const double e = ew[x.itv.z[k]];
    const double CL = l > 0 ? C[l - 1] : 0.0;
    const double HR = C[gi[i] - 1] * e;
    const double dH = (C[gi[i] - 1] - CL) * e;
    // F(R) - F(L) = S(R) (exp(H(R) - H(L)) - 1), from the survival at the
    // right end the right-censored terms formed; where S(R) is subnormal or
    // zero, S(L) (1 - exp(-(H(R) - H(L)))) instead.
    const double dF = HR <= kNormalSurvival ? S[x.itv.p[k]] * std::expm1(dH)
                                            : std::exp(-(CL * e)) * -std::expm1(-dH);
    p.dF[k] = dF;
    p.logdF[k] = std::log(dF);
  }
  for (idx k = 0; k < x.bg.count; ++k)
    p.fb[k] = (p.eb[k] * ew[x.bg.z[k]]) * S[x.bg.p[k]];
}

double log_expm1(double v, double logv) {
  if (v < 0.5) {
    // log(expm1(v)) = log(v) + y + log(sinh(y) / y), y = v / 2, whose series
    // in t = y^2 has the coefficients 2^(2k) B_2k / (2k (2k)!); below y = 1/4
    // the eight terms leave less than 1e-18.  Summed in pairs (Estrin), so
    // that the products of different pairs overlap.
    const double y = v * 0.5;
    const double t = y * y;
    const double t2 = t * t;
    const double t4 = t2 * t2;
    const double p01 = 0.16666666666666666 + -0.0055555555555555558 * t;
    const double p23 = 0.00035273368606701937 + -2.6455026455026456e-05 * t;
    const double p45 = 2.1377799155576935e-06 + -1.803670234005331e-07 * t;
    const double p67 = 1.5661391322766986e-08 + -1.3884130493737299e-09 * t;
    const double s = (p01 + p23 * t2) + (p45 + p67 * t2) * t4;
    return logv + (y + s * t);
  }
  // From v = 1/2 on, exp(v) - 1 loses at most two bits.
  if (v <= 30.0) return std::log(std::exp(v) - 1.0);
  return v + std::log1p(-std::exp(-v));
}

double correction_sum(const ExtModel &x, const double *beta, const double *lambda,
                      const ExtParts &p) {
  const CureModel &m = x.m;
  double E = 0.0;
  for (idx k = 0; k < x.ent.count; ++k) E = E + lambda[x.ent.x[k]] * p.Fa[k];
  for (idx k = 0; k < x.itv.count; ++k) {
    // log(lambda (F(R) - F(L))) as x'beta + log(F(R) - F(L)): no logarithm
    // when only beta moves
    const double logv = linear_row(m.X, m.n, m.nbeta, beta, x.itv.row[k]) + p.logdF[k];
    E = E + log_expm1(lambda[x.itv.x[k]] * p.dF[k], logv);
  }
  for (idx k = 0; k < x.bg.count; ++k) {
    const double b = x.bhazard[x.bg.row[k]];
    E = E + std::log(b + lambda[x.bg.x[k]] * p.fb[k]) * x.bg_status[k];
  }
  return E;
}

}  // namespace ext
}  // namespace corvane
