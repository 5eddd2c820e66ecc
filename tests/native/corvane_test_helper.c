/*
 * Test helper: calls the two routines whose value .C discards (logpost_ and
 * normrnd_) and stores that value where R can read it.  The routines are
 * looked up by name in the loaded Corvane library at every call, so the
 * helper follows a dyn.unload / dyn.load of the library.
 */
#include <R.h>
#include <R_ext/Rdynload.h>

#include "corvane.h"

typedef __typeof__(logpost_) logpost_fn;
typedef __typeof__(normrnd_) normrnd_fn;

/* value(1) = logpost_(the 18 arguments) */
void call_logpost(int *n, int *status, int *ncoef, double *theta, double *Btime,
                  double *Bgrid, int *ngrid, double *gridstep, int *gridindex,
                  double *K, double *tau, double *X, double *beta, int *nbeta,
                  double *Z, double *gamma, int *ngamma, double *sd_reg,
                  double *value)
{
    logpost_fn *fn = (logpost_fn *) R_FindSymbol("logpost_", "Corvane", NULL);
    if (fn == NULL) error("logpost_ not found in the loaded Corvane library");
    *value = fn(n, status, ncoef, theta, Btime, Bgrid, ngrid, gridstep, gridindex,
                K, tau, X, beta, nbeta, Z, gamma, ngamma, sd_reg);
}

/* draws(ndraw) = successive values of normrnd_(), inside whatever bracket
 * of rndstart_ / rndend_ the caller has set up. */
void call_normrnd(int *ndraw, double *draws)
{
    normrnd_fn *fn = (normrnd_fn *) R_FindSymbol("normrnd_", "Corvane", NULL);
    if (fn == NULL) error("normrnd_ not found in the loaded Corvane library");
    for (int i = 0; i < *ndraw; i++) draws[i] = fn();
}
