// Load and unload of the library (its one way to fail is bridge/failure.cpp).
//
// When the host loads the library, the start-up below seeds the library's
// own uniform generator with its default seed, creates the lock that guards
// it, and puts the floating-point environment into the non-trapping state the
// arithmetic assumes: every IEEE exception masked, pending flags cleared, the
// rounding mode left as it is.  Unloading releases that state; a later load
// starts the generator from its default seed again.
#include <fenv.h>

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
