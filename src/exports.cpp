// exports.cpp -- the list of the library's exported routines, checked at
// compile time against the public header.  The linker's version script
// (bridge/exports.map) names the same 22 routines; this file makes a routine
// removed from or renamed in corvane.h fail the build here instead of
// leaving a stale name in the symbol table.  It defines no symbol.
#include "corvane_internal.h"

namespace {

template <class... Routine>
constexpr int count_routines(Routine...) {
  return static_cast<int>(sizeof...(Routine));
}

// One entry per exported routine, in the order of bridge/exports.map.
static_assert(count_routines(&promtimerightcensoring_, &logpost_, &mhstep_,
                             &cubicbsplines_, &seq_, &penmat_, &coefbin_,
                             &cholesky_, &inverse_, &covariance_,
                             &rnorm_, &rgamma_, &rndstart_, &rndend_, &normrnd_,
                             &poisrnd_, &betarnd_, &gammarnd_,
                             &normcdf_, &gammadens_, &gammacdf_, &gammaquant_) == 22,
              "the library exports exactly 22 routines");

}  // namespace
