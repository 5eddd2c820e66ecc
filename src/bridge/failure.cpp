// The one way a call of the shared numerical code can fail: its scratch
// memory.  Both libraries link this object, since the objects they share
// (the B-splines, the penalty, the model's terms) report through it.
#include <R_ext/Error.h>

#include "corvane_internal.h"

namespace corvane {

void scratch_failure(const char *routine) {
  Rf_error("Corvane: cannot allocate scratch memory in %s", routine);
}

}  // namespace corvane
