// The log-posterior of the extended cure model (see terms.h).
#include "ext/terms.h"

#include <cmath>

namespace corvane {
namespace ext {

namespace {

// Collects the rows where keep(i) holds.
template <class Keep>
bool collect(idx n, Keep keep, Scratch<idx> &rows, idx &count) {
  count = 0;
  for (idx i = 0; i < n; ++i)
    if (keep(i)) ++count;
  if (!rows.allocate(count)) return false;
  idx k = 0;
  for (idx i = 0; i < n; ++i)
    if (keep(i)) rows[k++] = i;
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
  x.nent = x.nitv = x.nbg = 0;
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

  if (!collect(n, [ei](idx i) { return ei != nullptr && ei[i] > 0; }, x.ent, x.nent) ||
      !collect(n, is_interval, x.itv, x.nitv) || !collect(n, is_background, x.bg, x.nbg) ||
      !x.bg_status.allocate(x.nbg))
    return false;
  for (idx k = 0; k < x.nbg; ++k) x.bg_status[k] = static_cast<double>(status[x.bg[k]]);

  // Btime at the background events: a frame whose events are those rows.
  Scratch<int> bg_flag(n);
  if (!bg_flag.ok()) return false;
  for (idx i = 0; i < n; ++i) bg_flag[i] = 0;
  for (idx k = 0; k < x.nbg; ++k) bg_flag[x.bg[k]] = 1;
  if (!model_frame(n, bg_flag.get(), ncoef, ngrid, gridstep, gridindex, X, nbeta, Z, ngamma,
                   sd_reg, x.bgm))
    return false;
  x.bgm.ngrid_used = 0;  // no grid rows needed
  return model_bases_spline(time, grid, xl, xr, nseg, x.m) &&
         model_bases_spline(time, grid, xl, xr, nseg, x.bgm);
}

void background_eta(const ExtModel &x, const double *theta, double *eb) {
  if (x.nbg == 0) return;
  const bool dense = !all_finite(theta, x.m.ncoef);
  rows_times(x.bgm.Btime_ev, theta, dense, eb);
  for (idx k = 0; k < x.nbg; ++k) eb[k] = std::exp(eb[k]);
}

void correction_parts(const ExtModel &x, const double *C, const double *ew, ExtParts &p) {
  const int *gi = x.m.gridindex;
  for (idx k = 0; k < x.nent; ++k) {
    const idx i = x.ent[k];
    const double H = C[x.entryindex[i] - 1] * ew[i];
    p.Fa[k] = event_cdf(H, std::exp(-H));
  }
  for (idx k = 0; k < x.nitv; ++k) {
    const idx i = x.itv[k];
    const idx l = x.leftindex[i];
    const double CL = l > 0 ? C[l - 1] : 0.0;
    const double dH = (C[gi[i] - 1] - CL) * ew[i];
    p.dF[k] = std::exp(-(CL * ew[i])) * -std::expm1(-dH);
  }
  for (idx k = 0; k < x.nbg; ++k) {
    const idx i = x.bg[k];
    const double H = C[gi[i] - 1] * ew[i];
    p.fb[k] = (p.eb[k] * ew[i]) * std::exp(-H);
  }
}

double log_expm1(double v) {
  return v > 30.0 ? v + std::log1p(-std::exp(-v)) : std::log(std::expm1(v));
}

double correction_sum(const ExtModel &x, const double *lambda, const ExtParts &p) {
  double E = 0.0;
  for (idx k = 0; k < x.nent; ++k) E = E + lambda[x.ent[k]] * p.Fa[k];
  for (idx k = 0; k < x.nitv; ++k) E = E + log_expm1(lambda[x.itv[k]] * p.dF[k]);
  for (idx k = 0; k < x.nbg; ++k) {
    const idx i = x.bg[k];
    E = E + std::log(x.bhazard[i] + lambda[i] * p.fb[k]) * x.bg_status[k];
  }
  return E;
}

}  // namespace ext
}  // namespace corvane
