// Normal and gamma distribution functions of R, by address.
#include <cmath>

#include <Rmath.h>

#include "corvane_internal.h"

// normcdf_: value = P[N(mu, sd^2) <= point], asked of R as a log-probability
// and exponentiated here.
CORVANE_API void normcdf_(double *value, const double *point, const double *mu,
                          const double *sd) {
  *value = std::exp(Rf_pnorm5(*point, *mu, *sd, 1, 1));
}

// gammadens_: value = gamma density (its log when give_log is nonzero).
CORVANE_API void gammadens_(const double *point, const double *shape, const double *scale,
                            const int *give_log, double *value) {
  *value = Rf_dgamma(*point, *shape, *scale, *give_log);
}

// gammacdf_: value = gamma distribution function.
CORVANE_API void gammacdf_(const double *point, const double *shape, const double *scale,
                           const int *lower_tail, const int *log_p, double *value) {
  *value = Rf_pgamma(*point, *shape, *scale, *lower_tail, *log_p);
}

// gammaquant_: value = gamma quantile.
CORVANE_API void gammaquant_(const double *prob, const double *shape, const double *scale,
                             const int *lower_tail, const int *log_p, double *value) {
  *value = Rf_qgamma(*prob, *shape, *scale, *lower_tail, *log_p);
}
