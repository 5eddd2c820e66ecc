/*
 * The floor of the sampler driver: the exp and log calls that one iteration
 * cannot avoid, made on the arguments the caller passes (those of a
 * representative state of the workload), reps times over.  The results go
 * to memory, as in the driver, so that no call can be left out.
 */
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <R.h>
#include <R_ext/Random.h>
#include <Rmath.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

/* seconds(1) = processor time per repetition of nexp exp calls on xexp and nlog log
 * calls on xlog; check(1) = a sum of the results. */
void explog_floor(const int *nexp, const double *xexp, const int *nlog,
                  const double *xlog, const int *reps, double *seconds,
                  double *check)
{
    double *out = (double *) malloc(sizeof(double) * (size_t) (*nexp + *nlog + 1));
    if (out == NULL) error("explog_floor: out of memory");
    double t0 = now();
    for (int r = 0; r < *reps; r++) {
        for (int j = 0; j < *nexp; j++) out[j] = exp(xexp[j]);
        for (int j = 0; j < *nlog; j++) out[*nexp + j] = log(xlog[j]);
        __asm__ __volatile__("" : : "r"(out) : "memory");
    }
    double t1 = now();
    double s = 0.0;
    for (int j = 0; j < *nexp + *nlog; j++) s += out[j];
    free(out);
    *seconds = (t1 - t0) / (double) *reps;
    *check = s;
}

/* seconds(1) = processor time of the process so far. */
void cpu_clock(double *seconds)
{
    *seconds = now();
}

/* seconds(1) = processor time per repetition of the draws one iteration
 * takes from R's generator: nnorm standard normals and two gamma deviates
 * (shapes shape1, shape2, scale 1), inside one bracket of the generator
 * state; check(1) = a sum of the deviates. */
void draws_floor(const int *nnorm, const double *shape1, const double *shape2,
                 const int *reps, double *seconds, double *check)
{
    double s = 0.0;
    GetRNGstate();
    double t0 = now();
    for (int r = 0; r < *reps; r++) {
        for (int j = 0; j < *nnorm; j++) s += norm_rand();
        s += rgamma(*shape1, 1.0);
        s += rgamma(*shape2, 1.0);
    }
    double t1 = now();
    PutRNGstate();
    *seconds = (t1 - t0) / (double) *reps;
    *check = s;
}
