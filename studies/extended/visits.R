# Interval censoring by visits: each individual has 3 to 6 visits at uniform
# times on (0, end]; an event at time t is known to lie between the last
# visit before it and the first at or after it (left = 0 when it comes
# before the first visit), and an individual without an event by the last
# visit is right-censored there (right = NA).  `t` holds the event times
# (Inf for the cured).  Used by coverage.R and bench/ext-speed.R.
visit_intervals <- function(t, end = 5) {
  n <- length(t)
  k <- sample(3:6, n, replace = TRUE)
  left <- right <- rep(NA_real_, n)
  for (i in seq_len(n)) {
    v <- sort(runif(k[i], 0, end))
    j <- which(v >= t[i])[1]
    if (is.na(j)) {
      left[i] <- v[k[i]]
    } else {
      left[i] <- if (j == 1) 0 else v[j - 1]
      right[i] <- v[j]
    }
  }
  list(left = left, right = right)
}
