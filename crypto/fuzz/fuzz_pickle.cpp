// Pickles of all four classes. The first byte picks the class. The rest is tried as pickle text
// and, sealed under the key, as the pickle body, so that the body readers behind the MAC are
// reached too.
#include "fuzz_common.hpp"
#include "pickle.hpp"

using namespace tovel::crypto;

namespace {
void unpickle_as(std::uint8_t kind, const std::string& text) {
  switch (kind % 4) {
    case 0: {
      auto a = Account::unpickle(text, fuzz::key_view());
      if (a.ok()) {
        (void)a->oneTimeKeys();
        (void)a->pickle(fuzz::key_view());
      }
      break;
    }
    case 1: {
      auto s = Session::unpickle(text, fuzz::key_view());
      if (s.ok()) {
        (void)s->encrypt("x");
        (void)s->pickle(fuzz::key_view());
      }
      break;
    }
    case 2: {
      auto g = GroupSession::unpickle(text, fuzz::key_view());
      if (g.ok()) (void)g->encrypt("x");
      break;
    }
    default: {
      auto g = InboundGroupSession::unpickle(text, fuzz::key_view());
      if (g.ok()) (void)g->exportAt(g->firstKnownIndex());
      break;
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise();
  (void)ready;
  if (size == 0) return 0;
  const std::uint8_t kind = data[0];
  const ByteView body(data + 1, size - 1);
  unpickle_as(kind, std::string(reinterpret_cast<const char*>(body.data()), body.size()));
  unpickle_as(kind, pickle::seal(body, fuzz::key_view()));
  return 0;
}
