// Load and unload of the library, and the one way a call can fail.
//
// When the host loads the library, the start-up below seeds the library's
// own uniform generator with its default seed, creates the lock that guards
// it, and puts the floating-point environment into the non-trapping state the
// arithmetic assumes: every IEEE exception masked, pending flags cleared, the
// rounding mode left as it is.  Unloading releases that state; a later load
// starts the generator from its default seed again.
#include <fenv.h>

#include <R_ext/Error.h>

#include "corvane_internal.h"

namespace {

__attribute__((constructor)) void corvane_load() {
  corvane::uniform_init();
#if defined(__GLIBC__)
  fedisableexcept(FE_ALL_EXCEPT);
#endif
  feclearexcept(FE_ALL_EXCEPT);
}

__attribute__((destructor)) void corvane_unload() { corvane::uniform_release(); }

}  // namespace

namespace corvane {

void scratch_failure(const char *routine) {
  Rf_error("Corvane: cannot allocate scratch memory in %s", routine);
}

}  // namespace corvane
