# survfit()'s Turnbull estimate on the follow-up check's grid (ends moved
# outwards to `cells` cells up to `t_last`, equal intervals counted once
# with their number as weight): the reference for the package's own
# bounded iterations on data where survfit()'s end.
turnbull_survfit <- function(L, R, t_last, cells = 200L) {
  h <- t_last / cells
  Lc <- floor(L / h + 1e-8) * h
  Rc <- ifelse(is.finite(R), ceiling(R / h - 1e-8) * h, Inf)
  exact <- is.finite(R) & L == R
  Lc[exact] <- Rc[exact] <- ifelse(abs(L[exact] / h - round(L[exact] / h)) < 1e-8,
                                   round(L[exact] / h) * h, NA_real_)
  off <- exact & is.na(Rc)
  Lc[off] <- floor(L[off] / h) * h
  Rc[off] <- ceiling(L[off] / h) * h
  key <- paste(Lc, Rc)
  first <- !duplicated(key)
  w <- tabulate(match(key, key[first]), sum(first))
  survival::survfit(survival::Surv(Lc[first], Rc[first], type = "interval2") ~ 1, weights = w)
}
