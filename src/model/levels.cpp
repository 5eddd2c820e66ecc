// The terms of the log-posterior once per level (see levels.h).
#include "model/levels.h"

#include <cmath>
#include <cstring>
#include <new>

namespace corvane {

namespace {

// Loops shorter than this run on the calling thread alone.
constexpr idx kMinParallel = 8192;

inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace

bool row_levels(const double *M, idx n, idx k, level_t *map, Scratch<idx> &first, idx *nl) {
  auto hash = [&](idx i) {
    std::uint64_t h = 0x51ed270b27c5e1f3ULL;
    for (idx j = 0; j < k; ++j) h = level_mix(h, bits_of(M[i + j * n]));
    return h;
  };
  auto eq = [&](idx a, idx b) {
    for (idx j = 0; j < k; ++j)
      if (bits_of(M[a + j * n]) != bits_of(M[b + j * n])) return false;
    return true;
  };
  return assign_levels(n, hash, eq, map, first, nl);
}

namespace {

// Levels of pairs (a[i], b[i]).
bool pair_levels(idx count, const level_t *a, const level_t *b, level_t *map,
                 Scratch<idx> &first, idx *nl) {
  auto hash = [&](idx i) {
    return level_mix(level_mix(0x2545f4914f6cdd1dULL, static_cast<std::uint64_t>(a[i])),
               static_cast<std::uint64_t>(b[i]));
  };
  auto eq = [&](idx x, idx y) { return a[x] == a[y] && b[x] == b[y]; };
  return assign_levels(count, hash, eq, map, first, nl);
}

// A copy of the rows first[0..nl) of the n x k matrix M, as an nl x k matrix.
bool copy_rows(const double *M, idx n, idx k, const Scratch<idx> &first, idx nl,
               Scratch<double> &out) {
  if (!out.allocate(nl * k)) return false;
  for (idx j = 0; j < k; ++j)
    for (idx l = 0; l < nl; ++l) out[l + j * nl] = M[first[l] + j * n];
  return true;
}

// out(nrow) = exp(M coef) for the nrow x k matrix M, element by element.
void exp_rows(Workers &w, const double *M, idx nrow, idx k, const double *coef, double *out) {
  w.run(nrow, kMinParallel, [&](idx lo, idx hi) {
    for (idx i = lo; i < hi; ++i) out[i] = std::exp(linear_row(M, nrow, k, coef, i));
  });
}

// S and F of every pair: H = C_g exp(w_z), S = exp(-H), F = event_cdf(H, S).
void pair_terms(const Levels &lv, Workers &w, LevelTerms &p) {
  const double *C = p.a[kC], *ew = p.a[kEw];
  double *S = p.a[kS], *F = p.a[kF];
  const level_t *pg = lv.pg.get(), *pz = lv.pz.get();
  w.run(lv.np, kMinParallel, [&](idx lo, idx hi) {
    for (idx q = lo; q < hi; ++q) {
      const double H = C[pg[q]] * ew[pz[q]];
      S[q] = std::exp(-H);
      F[q] = event_cdf(H, S[q]);
    }
  });
}

// log f of every (event time, pair): f = (exp(eta) exp(w)) S.
void density_terms(const Levels &lv, Workers &w, LevelTerms &p) {
  const double *ee = p.a[kEe], *ew = p.a[kEw], *S = p.a[kS];
  double *logf = p.a[kLogF];
  const level_t *ft = lv.ft.get(), *fp = lv.fp.get(), *pz = lv.pz.get();
  w.run(lv.nf, kMinParallel, [&](idx lo, idx hi) {
    for (idx f = lo; f < hi; ++f) {
      const level_t q = fp[f];
      logf[f] = std::log((ee[ft[f]] * ew[pz[q]]) * S[q]);
    }
  });
}

// How the sums over the data run, the one thing the three level engines
// differ in: over the observations in order, each its own level; over the
// observations in order, each reading its term through its level; or over
// the counted cells and levels (count_cells).
struct OwnRows {
  static constexpr bool kGrouped = false, kCounted = false;
};
struct GroupedRows {
  static constexpr bool kGrouped = true, kCounted = false;
};
struct CountedCells {
  static constexpr bool kGrouped = true, kCounted = true;
};

// L3 = -sum_i lambda_i F_i over the observations in order.
template <class Sums>
double cure_sum(const Levels &lv, const LevelTerms &p) {
  const double *lambda = p.a[kLambda], *F = p.a[kF];
  double l3 = 0.0;
  if constexpr (Sums::kCounted) {
    const level_t *cx = lv.cx.get(), *cp = lv.cp.get();
    const double *cn = lv.cn.get();
    for (idx c = 0; c < lv.ncell; ++c) l3 = l3 - (lambda[cx[c]] * F[cp[c]]) * cn[c];
  } else if constexpr (Sums::kGrouped) {
    const level_t *xm = lv.xmap.get(), *pm = lv.pmap.get();
    if (const double *w = lv.rw) {
      for (idx i = 0; i < lv.n; ++i) l3 = cure_add_weighted(l3, lambda[xm[i]], F[pm[i]], w[i]);
      return l3;
    }
    for (idx i = 0; i < lv.n; ++i) l3 = cure_add(l3, lambda[xm[i]], F[pm[i]]);
  } else {
    if (const double *w = lv.rw) {
      for (idx i = 0; i < lv.n; ++i) l3 = cure_add_weighted(l3, lambda[i], F[i], w[i]);
      return l3;
    }
    for (idx i = 0; i < lv.n; ++i) l3 = cure_add(l3, lambda[i], F[i]);
  }
  return l3;
}

// cure_sums with case weights: L3 and La each take a row's term times its
// weight (the k-th entry that of its row, aw).
template <class Sums>
void cure_sums_weighted(const Levels &lv, LevelTerms &p) {
  const double *lambda = p.a[kLambda], *F = p.a[kF], *w = lv.rw;
  const level_t *ax = lv.ax.get(), *ap = lv.ap.get();
  const double *aw = lv.aw.get();
  const level_t *xm = Sums::kGrouped ? lv.xmap.get() : nullptr;
  const level_t *pm = Sums::kGrouped ? lv.pmap.get() : nullptr;
  double l3 = 0.0, la = 0.0;
  for (idx i = 0; i < lv.n; ++i) {
    const idx x = Sums::kGrouped ? xm[i] : i, q = Sums::kGrouped ? pm[i] : i;
    l3 = cure_add_weighted(l3, lambda[x], F[q], w[i]);
  }
  for (idx k = 0; k < lv.na; ++k) la = la + (lambda[ax[k]] * F[ap[k]]) * aw[k];
  p.t.L3 = l3;
  p.t.La = la;
}

// L3 into p.t.L3 and, with entries, the entry sum La = sum over the rows
// with an entry of lambda_i F(a_i), from +0 in the order of those rows, into
// p.t.La, in the same pass: the t-th step of L3 and the t-th step of La in
// one loop, so that the two chains of additions overlap.  Each has the
// values and the order of its own loop.  (Counted levels carry no entries.)
template <class Sums>
void cure_sums(const Levels &lv, LevelTerms &p) {
  if (Sums::kCounted || lv.na == 0) {
    p.t.L3 = cure_sum<Sums>(lv, p);
    return;
  }
  if (lv.rw != nullptr) {
    cure_sums_weighted<Sums>(lv, p);
    return;
  }
  const double *lambda = p.a[kLambda], *F = p.a[kF];
  const level_t *ax = lv.ax.get(), *ap = lv.ap.get();
  const idx n = lv.n, na = lv.na;  // na <= n
  double l3 = 0.0, la = 0.0;
  if constexpr (Sums::kGrouped) {
    const level_t *xm = lv.xmap.get(), *pm = lv.pmap.get();
    for (idx i = 0; i < na; ++i) {
      l3 = cure_add(l3, lambda[xm[i]], F[pm[i]]);
      la = la + lambda[ax[i]] * F[ap[i]];
    }
    for (idx i = na; i < n; ++i) l3 = cure_add(l3, lambda[xm[i]], F[pm[i]]);
  } else {
    for (idx i = 0; i < na; ++i) {
      l3 = cure_add(l3, lambda[i], F[i]);
      la = la + lambda[ax[i]] * F[ap[i]];
    }
    for (idx i = na; i < n; ++i) l3 = cure_add(l3, lambda[i], F[i]);
  }
  p.t.L3 = l3;
  p.t.La = la;
}

// sum_e v_e status_e over the events in order, v read through map; for
// counted levels sum_l v_l w_l over the nlev levels.
template <class Sums>
double event_sum(const CureModel &m, const Levels &lv, const double *v, const level_t *map,
                 const double *w, idx nlev) {
  const double *st = m.ev_status.get();
  double s = 0.0;
  if constexpr (Sums::kCounted) {
    for (idx l = 0; l < nlev; ++l) s = s + v[l] * w[l];
  } else if constexpr (Sums::kGrouped) {
    for (idx e = 0; e < lv.nev; ++e) s = s + v[map[e]] * st[e];
  } else {
    for (idx e = 0; e < lv.nev; ++e) s = s + v[e] * st[e];
  }
  return s;
}

// Without levels, and when a loop runs on one thread, each sum is formed in
// the loop that forms its terms: its additions, one after the other, then
// overlap with the exponentials and logarithms of the next observations.
// The values and the order of the sum are those of the separate loops.
inline bool serial(const Workers &w, idx count) {
  return w.size() == 1 || count < kMinParallel;
}

// pair_terms, and L3, with every observation its own pair.
double pair_terms_summed(const Levels &lv, LevelTerms &p) {
  const double *C = p.a[kC], *ew = p.a[kEw], *lambda = p.a[kLambda];
  double *S = p.a[kS], *F = p.a[kF];
  const level_t *pg = lv.pg.get();
  double l3 = 0.0;
  for (idx i = 0; i < lv.np; ++i) {
    const double H = C[pg[i]] * ew[i];
    S[i] = std::exp(-H);
    F[i] = event_cdf(H, S[i]);
    l3 = cure_add(l3, lambda[i], F[i]);
  }
  return l3;
}

// density_terms, and L2, with every event its own level.
double density_terms_summed(const CureModel &m, const Levels &lv, LevelTerms &p) {
  const double *ee = p.a[kEe], *ew = p.a[kEw], *S = p.a[kS];
  double *logf = p.a[kLogF];
  const idx *ev = m.ev.get();
  const double *st = m.ev_status.get();
  double L2 = 0.0;
  for (idx e = 0; e < lv.nf; ++e) {
    const idx i = ev[e];
    logf[e] = std::log((ee[e] * ew[i]) * S[i]);
    L2 = L2 + logf[e] * st[e];
  }
  return L2;
}

// The survival and density terms of a state with its sums L3 and L2.
template <class Sums>
void survival_and_density(const CureModel &m, const Levels &lv, Workers &w, LevelTerms &p) {
  if (!Sums::kGrouped && lv.na == 0 && lv.rw == nullptr && serial(w, lv.np)) {
    p.t.L3 = pair_terms_summed(lv, p);
  } else {
    pair_terms(lv, w, p);
    cure_sums<Sums>(lv, p);
  }
  if (!Sums::kGrouped && serial(w, lv.nf)) {
    p.t.L2 = density_terms_summed(m, lv, p);
  } else {
    density_terms(lv, w, p);
    p.t.L2 = event_sum<Sums>(m, lv, p.a[kLogF], lv.fmap.get(), lv.f_w.get(), lv.nf);
  }
}

// Each observation its own level (the maps are not read), from the 0-based
// grid positions gpos of the n exits and the na entries, and the rows arow
// of the entries.
bool own_levels(const CureModel &m, const double *time, double xl, double xr, idx nseg,
                Levels &lv, const level_t *gpos, const idx *arow) {
  const idx n = m.n, nev = m.nev, na = lv.na, nitem = n + na;
  lv.grouped = false;
  lv.xmap.allocate(0);
  lv.pmap.allocate(0);
  lv.fmap.allocate(0);
  lv.xemap.allocate(0);
  // The pairs of the entries follow those of the rows.
  lv.nx = lv.nz = n;
  lv.np = nitem;
  lv.nt = lv.nf = lv.nxe = nev;
  lv.Xu = m.X;
  lv.Zu = m.Z;
  if (!lv.pg.allocate(nitem) || !lv.pz.allocate(nitem) || !lv.ft.allocate(nev) ||
      !lv.fp.allocate(nev) || !lv.xe_x.allocate(nev))
    return false;
  for (idx i = 0; i < n; ++i) {
    lv.pg[i] = gpos[i];
    lv.pz[i] = static_cast<level_t>(i);
  }
  for (idx k = 0; k < na; ++k) {
    lv.pg[n + k] = gpos[n + k];
    lv.pz[n + k] = static_cast<level_t>(arow[k]);
    lv.ax[k] = static_cast<level_t>(arow[k]);
    lv.ap[k] = static_cast<level_t>(n + k);
  }
  for (idx e = 0; e < nev; ++e) {
    lv.ft[e] = static_cast<level_t>(e);
    lv.fp[e] = lv.xe_x[e] = static_cast<level_t>(m.ev[e]);
  }
  return spline_rows(time, m.ev.get(), nev, xl, xr, nseg, m.ncoef, lv.Bt);
}

}  // namespace

namespace {

// The case weight of each entry's row (lv.aw), where the model has weights.
bool entry_weights(const CureModel &m, const idx *arow, Levels &lv) {
  if (m.weight == nullptr) return true;
  if (!lv.aw.allocate(lv.na)) return false;
  for (idx k = 0; k < lv.na; ++k) lv.aw[k] = m.weight[arow[k]];
  return true;
}

}  // namespace

bool build_levels(const CureModel &m, const double *time, double xl, double xr, idx nseg,
                  Levels &lv, const int *entryindex, LevelChoice choice) {
  const idx n = m.n, nev = m.nev;
  lv.n = n;
  lv.nev = nev;
  lv.rw = m.weight;
  lv.nbeta = m.nbeta;
  lv.ngamma = m.ngamma;
  idx na = 0;
  if (entryindex != nullptr)
    for (idx i = 0; i < n; ++i)
      if (entryindex[i] > 0) ++na;
  lv.na = na;
  // The pair items: the n exits, then the na entries in the order of their
  // rows (arow).
  const idx nitem = n + na;
  if (choice == kOwnRows) {
    Scratch<level_t> gpos(nitem);
    Scratch<idx> arow(na);
    if (!gpos.ok() || !arow.ok() || !lv.ax.allocate(na) || !lv.ap.allocate(na)) return false;
    for (idx i = 0; i < n; ++i) gpos[i] = static_cast<level_t>(m.gridindex[i] - 1);
    for (idx i = 0, k = 0; na > 0 && i < n; ++i) {
      if (entryindex[i] <= 0) continue;
      arow[k] = i;
      gpos[n + k] = static_cast<level_t>(entryindex[i] - 1);
      ++k;
    }
    return entry_weights(m, arow.get(), lv) &&
           own_levels(m, time, xl, xr, nseg, lv, gpos.get(), arow.get());
  }
  // Every level, then the decision.
  Scratch<level_t> zmap(n), tmap(nev), ep(nev), gpos(nitem), zitem(nitem), xev(nev);
  Scratch<idx> xfirst, zfirst, pfirst, tfirst, ffirst, xefirst, arow(na);
  if (!zmap.ok() || !tmap.ok() || !ep.ok() || !gpos.ok() || !zitem.ok() || !xev.ok() ||
      !arow.ok() || !lv.xmap.allocate(n) || !lv.pmap.allocate(nitem) ||
      !lv.fmap.allocate(nev) || !lv.xemap.allocate(nev) || !lv.ax.allocate(na) ||
      !lv.ap.allocate(na))
    return false;
  idx nx, nz, np, nt, nf, nxe;
  for (idx i = 0; i < n; ++i) gpos[i] = static_cast<level_t>(m.gridindex[i] - 1);
  if (!row_levels(m.X, n, m.nbeta, lv.xmap.get(), xfirst, &nx) ||
      !row_levels(m.Z, n, m.ngamma, zmap.get(), zfirst, &nz))
    return false;
  for (idx i = 0; i < n; ++i) zitem[i] = zmap[i];
  for (idx i = 0, k = 0; na > 0 && i < n; ++i) {
    if (entryindex[i] <= 0) continue;
    arow[k] = i;
    gpos[n + k] = static_cast<level_t>(entryindex[i] - 1);
    zitem[n + k] = zmap[i];
    ++k;
  }
  if (!entry_weights(m, arow.get(), lv) ||
      !pair_levels(nitem, gpos.get(), zitem.get(), lv.pmap.get(), pfirst, &np))
    return false;
  {
    const idx *ev = m.ev.get();
    auto hash = [&](idx e) { return level_mix(0x3c6ef372fe94f82bULL, bits_of(time[ev[e]])); };
    auto eq = [&](idx a, idx b) { return bits_of(time[ev[a]]) == bits_of(time[ev[b]]); };
    if (!assign_levels(nev, hash, eq, tmap.get(), tfirst, &nt)) return false;
    for (idx e = 0; e < nev; ++e) {
      ep[e] = lv.pmap[ev[e]];
      xev[e] = lv.xmap[ev[e]];
    }
    if (!pair_levels(nev, tmap.get(), ep.get(), lv.fmap.get(), ffirst, &nf)) return false;
    auto xhash = [&](idx e) { return level_mix(0x1f83d9abfb41bd6bULL, static_cast<std::uint64_t>(xev[e])); };
    auto xeq = [&](idx a, idx b) { return xev[a] == xev[b]; };
    if (!assign_levels(nev, xhash, xeq, lv.xemap.get(), xefirst, &nxe)) return false;
  }
  // Exponentials and logarithms of one iteration, each way: the spline
  // block, the long-term block and the short-term block.
  // The pairs of the entries cost about as much either way and are left
  // out (levels are numbered by first occurrence: those of the exits come
  // first).
  idx npx = 0;
  for (idx i = 0; i < n; ++i)
    if (lv.pmap[i] >= npx) npx = lv.pmap[i] + 1;
  const double direct = 4.0 * static_cast<double>(n) + 4.0 * static_cast<double>(nev);
  const double grouped = static_cast<double>(nt + npx + nf) +
                         static_cast<double>(nx + nxe) +
                         static_cast<double>(nz + npx + nf);
  lv.grouped = n > 0 && (choice == kGroup || grouped < 0.8 * direct);

  if (lv.grouped) {
    lv.nx = nx;
    lv.nz = nz;
    lv.np = np;
    lv.nt = nt;
    lv.nf = nf;
    lv.nxe = nxe;
    if (!copy_rows(m.X, n, m.nbeta, xfirst, nx, lv.Xu_own) ||
        !copy_rows(m.Z, n, m.ngamma, zfirst, nz, lv.Zu_own) || !lv.pg.allocate(np) ||
        !lv.pz.allocate(np) || !lv.ft.allocate(nf) || !lv.fp.allocate(nf) ||
        !lv.xe_x.allocate(nxe))
      return false;
    lv.Xu = lv.Xu_own.get();
    lv.Zu = lv.Zu_own.get();
    for (idx q = 0; q < np; ++q) {
      lv.pg[q] = gpos[pfirst[q]];
      lv.pz[q] = zitem[pfirst[q]];
    }
    for (idx k = 0; k < na; ++k) {
      lv.ax[k] = lv.xmap[arow[k]];
      lv.ap[k] = lv.pmap[n + k];
    }
    for (idx f = 0; f < nf; ++f) {
      lv.ft[f] = tmap[ffirst[f]];
      lv.fp[f] = ep[ffirst[f]];
    }
    for (idx l = 0; l < nxe; ++l) lv.xe_x[l] = xev[xefirst[l]];
    Scratch<idx> trow(nt);
    if (!trow.ok()) return false;
    for (idx t = 0; t < nt; ++t) trow[t] = m.ev[tfirst[t]];
    return spline_rows(time, trow.get(), nt, xl, xr, nseg, m.ncoef, lv.Bt);
  }

  return own_levels(m, time, xl, xr, nseg, lv, gpos.get(), arow.get());
}

bool count_cells(const CureModel &m, Levels &lv, const double *weights) {
  if (!lv.grouped || lv.na > 0 || lv.n <= 0) return true;
  const idx n = lv.n, nx = lv.nx, np = lv.np;
  const level_t *xm = lv.xmap.get(), *pm = lv.pmap.get();
  // a row's count: its collapsed count times its case weight, where given
  const double *cw = m.weight;
  auto row_count = [&](idx i) {
    const double c = weights ? weights[i] : 1.0;
    return cw ? c * cw[i] : c;
  };
  // Cells in the order (long-term level, pair): counted in one table of
  // nx x np slots when that is not much larger than the rows, else found
  // by hashing the rows' pairs of levels.
  if (nx > 0 && np <= (2 * n + (idx(1) << 20)) / nx) {
    Scratch<double> count(nx * np);
    if (!count.ok()) return false;
    for (idx s = 0; s < nx * np; ++s) count[s] = 0.0;
    for (idx i = 0; i < n; ++i)
      count[static_cast<idx>(xm[i]) * np + pm[i]] += row_count(i);
    idx nc = 0;
    for (idx s = 0; s < nx * np; ++s) nc += count[s] > 0.0;
    if (!lv.cx.allocate(nc) || !lv.cp.allocate(nc) || !lv.cn.allocate(nc)) return false;
    idx c = 0;
    for (idx s = 0; s < nx * np; ++s) {
      if (!(count[s] > 0.0)) continue;
      lv.cx[c] = static_cast<level_t>(s / np);
      lv.cp[c] = static_cast<level_t>(s % np);
      lv.cn[c] = count[s];
      ++c;
    }
    lv.ncell = nc;
  } else {
    Scratch<level_t> cmap(n);
    Scratch<idx> first;
    idx nc = 0;
    if (!cmap.ok() || !pair_levels(n, xm, pm, cmap.get(), first, &nc) ||
        !lv.cx.allocate(nc) || !lv.cp.allocate(nc) || !lv.cn.allocate(nc))
      return false;
    for (idx c = 0; c < nc; ++c) {
      lv.cx[c] = xm[first[c]];
      lv.cp[c] = pm[first[c]];
      lv.cn[c] = 0.0;
    }
    for (idx i = 0; i < n; ++i) lv.cn[cmap[i]] += row_count(i);  // exact below 2^53
    lv.ncell = nc;
  }
  // Status totals: whole numbers, summed exactly.
  const double *st = m.ev_status.get();
  const idx *ev = m.ev.get();
  if (!lv.xe_w.allocate(lv.nxe) || !lv.f_w.allocate(lv.nf)) return false;
  for (idx l = 0; l < lv.nxe; ++l) lv.xe_w[l] = 0.0;
  for (idx f = 0; f < lv.nf; ++f) lv.f_w[f] = 0.0;
  for (idx e = 0; e < lv.nev; ++e) {
    const double s = weights ? st[e] * weights[ev[e]] : st[e];
    lv.xe_w[lv.xemap[e]] += s;
    lv.f_w[lv.fmap[e]] += s;
  }
  lv.counted = true;
  lv.xmap.allocate(0);
  lv.pmap.allocate(0);
  lv.xemap.allocate(0);
  lv.fmap.allocate(0);
  return true;
}

void term_sizes(const Levels &lv, const CureModel &, idx sizes[kTermArrays]) {
  lv.engine->sizes(sizes);
}

namespace {

// lambda of every long-term level and log lambda of those at the events.
void longterm_values(const CureModel &m, const Levels &lv, Workers &w, const double *beta,
                     LevelTerms &p) {
  double *lambda = p.a[kLambda], *loglam = p.a[kLogLambda];
  exp_rows(w, lv.Xu, lv.nx, m.nbeta, beta, lambda);
  const level_t *xe_x = lv.xe_x.get();
  w.run(lv.nxe, kMinParallel, [&](idx lo, idx hi) {
    for (idx l = lo; l < hi; ++l) loglam[l] = std::log(lambda[xe_x[l]]);
  });
}

// The engine of levels built here: the terms once per level, the sums as
// Sums says.
template <class Sums>
class LevelEngine final : public TermEngine {
 public:
  LevelEngine(const CureModel &m, const Levels &lv) : m_(m), lv_(lv) {}

  void sizes(idx sizes[kTermArrays]) const override {
    sizes[kEe] = lv_.nt;
    sizes[kC] = m_.ngrid_used;
    sizes[kEw] = lv_.nz;
    sizes[kLambda] = lv_.nx;
    sizes[kLogLambda] = lv_.nxe;
    sizes[kS] = lv_.np;
    sizes[kF] = lv_.np;
    sizes[kLogF] = lv_.nf;
  }

  void spline(Workers &w, const double *theta, LevelTerms &p) override {
    const CureModel &m = m_;
    const Levels &lv = lv_;
    const bool dense = !all_finite(theta, m.ncoef);
    double *ee = p.a[kEe], *C = p.a[kC];
    w.run(lv.nt, kMinParallel, [&](idx lo, idx hi) {
      for (idx t = lo; t < hi; ++t) ee[t] = std::exp(row_dot(lv.Bt, t, theta, dense));
    });
    grid_sums(m, theta, dense, C);
    p.t.Q = penalty_quadratic(m, theta);
    survival_and_density<Sums>(m, lv, w, p);
  }

  void longterm(Workers &w, const double *beta, LevelTerms &p) override {
    const CureModel &m = m_;
    const Levels &lv = lv_;
    if (!Sums::kGrouped && lv.rw == nullptr && serial(w, lv.nx)) {
      // every observation its own level: lambda with L3 (and La), log
      // lambda with L1
      double *lambda = p.a[kLambda], *loglam = p.a[kLogLambda];
      const double *F = p.a[kF];
      double l3 = 0.0;
      for (idx i = 0; i < lv.nx; ++i) {
        lambda[i] = std::exp(linear_row(lv.Xu, lv.nx, m.nbeta, beta, i));
        l3 = cure_add(l3, lambda[i], F[i]);
      }
      p.t.L3 = l3;
      if (lv.na > 0) {
        // the entry sum, once lambda of every row is formed
        const level_t *ax = lv.ax.get(), *ap = lv.ap.get();
        double la = 0.0;
        for (idx k = 0; k < lv.na; ++k) la = la + lambda[ax[k]] * F[ap[k]];
        p.t.La = la;
      }
      const idx *ev = m.ev.get();
      const double *st = m.ev_status.get();
      double L1 = 0.0;
      for (idx e = 0; e < lv.nxe; ++e) {
        loglam[e] = std::log(lambda[ev[e]]);
        L1 = L1 + loglam[e] * st[e];
      }
      p.t.L1 = L1;
      return;
    }
    longterm_values(m, lv, w, beta, p);
    cure_sums<Sums>(lv, p);
    p.t.L1 = event_sum<Sums>(m, lv, p.a[kLogLambda], lv.xemap.get(), lv.xe_w.get(), lv.nxe);
  }

  void shortterm(Workers &w, const double *gamma, LevelTerms &p) override {
    exp_rows(w, lv_.Zu, lv_.nz, m_.ngamma, gamma, p.a[kEw]);
    survival_and_density<Sums>(m_, lv_, w, p);
  }

  void regression(Workers &w, const double *beta, const double *gamma,
                  LevelTerms &p) override {
    longterm(w, beta, p);
    shortterm(w, gamma, p);
  }

  void all(Workers &w, const double *theta, const double *beta, const double *gamma,
           LevelTerms &p) override {
    exp_rows(w, lv_.Zu, lv_.nz, m_.ngamma, gamma, p.a[kEw]);
    longterm_values(m_, lv_, w, beta, p);
    p.t.L1 = event_sum<Sums>(m_, lv_, p.a[kLogLambda], lv_.xemap.get(), lv_.xe_w.get(),
                             lv_.nxe);
    spline(w, theta, p);  // Q, the pairs, L2 and L3
  }

 private:
  const CureModel &m_;
  const Levels &lv_;
};

template <class Sums>
bool own_engine(const CureModel &m, Levels &lv) {
  lv.own_engine.reset(new (std::nothrow) LevelEngine<Sums>(m, lv));
  lv.engine = lv.own_engine.get();
  return lv.engine != nullptr;
}

}  // namespace

bool choose_engine(const CureModel &m, Levels &lv) {
  if (lv.engine != nullptr) return true;
  if (lv.counted) return own_engine<CountedCells>(m, lv);
  if (lv.grouped) return own_engine<GroupedRows>(m, lv);
  return own_engine<OwnRows>(m, lv);
}

}  // namespace corvane
