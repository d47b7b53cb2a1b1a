// Exported session keys, and exports from whatever they import.
#include "fuzz_common.hpp"

using namespace tovel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise();
  (void)ready;
  fuzz::both_forms(data, size, [](const std::string& key) {
    auto in = InboundGroupSession::import(key);
    if (!in.ok()) return;
    const std::uint32_t first = in->firstKnownIndex();
    (void)in->exportAt(first + 300);  // may wrap: the export must then be refused, not crash
    (void)in->exportAt(first);
    (void)in->decrypt(key);
  });
  return 0;
}
