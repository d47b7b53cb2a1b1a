// The backup PIN's client work natively: blinding the PIN, the service's evaluation (done here so
// that no network is timed), finalising, and scrypt with N = 32768, r = 8, p = 1 as a PIN of digits
// uses. Prints the median time of one PIN try in milliseconds, for bench/pin.ts to compare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tovel_crypto/oprf.hpp"

using namespace tovel::crypto;

int main() {
  if (!initialise()) return 1;
  const std::string input = "tovel.backup.pin.v1\n24681357";
  const std::vector<std::uint8_t> seed(32, 7), salt(16, 9);
  const std::string info = "bench";
  auto key = oprf::deriveKey(ByteView(seed.data(), seed.size()), ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
  if (!key.ok()) return 1;
  const ByteView in(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  std::vector<double> oprf_ms, scrypt_ms;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto blinded = oprf::blind(in);
    auto evaluated = oprf::blindEvaluate(ByteView(key->data(), key->size()), ByteView(blinded->element.data(), 32));
    auto output = oprf::finalize(in, ByteView(blinded->blind.data(), 32), ByteView(evaluated->data(), 32));
    auto t1 = std::chrono::steady_clock::now();
    auto wrap = scrypt(ByteView(output->data(), output->size()), ByteView(salt.data(), salt.size()), 32768, 8, 1, 32);
    auto t2 = std::chrono::steady_clock::now();
    if (!output.ok() || !wrap.ok()) return 1;
    oprf_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    scrypt_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(oprf_ms.begin(), oprf_ms.end());
  std::sort(scrypt_ms.begin(), scrypt_ms.end());
  std::printf("%.3f %.3f\n", oprf_ms[oprf_ms.size() / 2], scrypt_ms[scrypt_ms.size() / 2]);
  return 0;
}
