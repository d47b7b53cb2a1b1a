/* libsodium's random source inside WebAssembly. Every request goes to the host's cryptographically
 * secure generator (Web Crypto's getRandomValues, supplied by the loader as an import), one call
 * per buffer rather than one per byte. This replaces libsodium's randombytes/ folder, whose
 * emscripten path needs emscripten's own JavaScript glue. */
#include <stddef.h>
#include <stdint.h>

#include "sodium/randombytes.h"

__attribute__((import_module("env"), import_name("tovel_random_fill"))) extern void tovel_random_fill(void *buf,
                                                                                                       size_t size);

void randombytes_buf(void *const buf, const size_t size) {
  if (size > 0) tovel_random_fill(buf, size);
}

uint32_t randombytes_random(void) {
  uint32_t r;
  randombytes_buf(&r, sizeof r);
  return r;
}

/* Rejection sampling, so that every value below upper_bound is equally likely. */
uint32_t randombytes_uniform(const uint32_t upper_bound) {
  uint32_t min, r;
  if (upper_bound < 2U) return 0;
  min = (1U + ~upper_bound) % upper_bound;
  do {
    r = randombytes_random();
  } while (r < min);
  return r % upper_bound;
}

void randombytes_stir(void) {}
int randombytes_close(void) { return 0; }
const char *randombytes_implementation_name(void) { return "tovel-webcrypto"; }
int randombytes_set_implementation(randombytes_implementation *impl) {
  (void)impl;
  return -1;
}
size_t randombytes_seedbytes(void) { return 32; }
