// The library's own uniform generator: two 32-bit KISS generators whose
// outputs form the high and low halves of a 64-bit value, of which the top
// 53 bits make the uniform.  One process-wide instance, set to the default
// seed at load, never reseeded, every draw taken under its lock.
#include <pthread.h>

#include <cstdint>

#include "corvane_internal.h"

namespace corvane {

namespace {

struct Kiss {
  std::uint32_t w1, w2, w3, w4;
};

const Kiss kSeed1 = {123456789u, 362436069u, 521288629u, 316191069u};
const Kiss kSeed2 = {987654321u, 458629013u, 582859209u, 438195021u};

Kiss g1 = kSeed1;
Kiss g2 = kSeed2;
pthread_mutex_t lock;
bool lock_ready = false;

std::uint32_t advance(Kiss &g) {
  g.w1 = 69069u * g.w1 + 1327217885u;
  std::uint32_t t = g.w2 ^ (g.w2 << 13);
  t = t ^ (t >> 17);
  t = t ^ (t << 5);
  g.w2 = t;
  g.w3 = 18000u * (g.w3 & 65535u) + (g.w3 >> 16);
  g.w4 = 30903u * (g.w4 & 65535u) + (g.w4 >> 16);
  return g.w1 + g.w2 + (g.w3 << 16) + g.w4;
}

}  // namespace

void uniform_init() {
  g1 = kSeed1;
  g2 = kSeed2;
  lock_ready = pthread_mutex_init(&lock, nullptr) == 0;
}

void uniform_release() {
  if (lock_ready) pthread_mutex_destroy(&lock);
  lock_ready = false;
  g1 = kSeed1;
  g2 = kSeed2;
}

double next_uniform() {
  if (lock_ready) pthread_mutex_lock(&lock);
  const std::uint64_t a = advance(g1);
  const std::uint64_t b = advance(g2);
  std::uint64_t v = (a << 32) | b;
  v &= ~static_cast<std::uint64_t>(0x7FF);
  const double u = static_cast<double>(v) * 0x1p-64;
  if (lock_ready) pthread_mutex_unlock(&lock);
  return u;
}

}  // namespace corvane
