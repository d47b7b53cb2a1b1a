// The backup PIN's primitives against their published vectors: RFC 9497 A.1.1 (OPRF with
// ristretto255-SHA512, base mode), RFC 9380 K.4 (expand_message_xmd with SHA-512) and RFC 7914
// section 12 (scrypt), plus the inputs they must refuse.
#include "test_util.hpp"
#include "tovel_crypto/oprf.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

// Suite setup runs once before the first test and aborts the suite if initialise() reports
// failure, so every test below starts only after it has succeeded.
class Oprf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

// Wraps an owned buffer as a ByteView for to_hex and the oprf calls. The view borrows the buffer,
// so a temporary such as the result of take(...) may only be viewed within the full expression
// that creates it, as the nested calls below do.
ByteView view(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }
template <std::size_t N>
ByteView view(const std::array<std::uint8_t, N>& a) {
  return {a.data(), a.size()};
}

// Secret key shared by two tests: the key-derivation test must reproduce it exactly, and the
// evaluation tests use it directly. It is compared against to_hex output as a plain string, so the
// lower-case spelling matters.
constexpr const char* kSkSm = "5ebcea5ee37023ccb9fc2d2019f9d7737be85591ae8652ffa9ef0f4d37063b0e";
// A fixed blind for blindWith, so the blinded element and the final output are deterministic and
// can be checked against the vectors; blind() draws a random one instead.
constexpr const char* kBlind = "64d37aed22a27f5191de1c1d69fadb899d8862b58eb4220029e036ec4c1f6706";

TEST_F(Oprf, Rfc9380ExpandMessageXmdSha512) {
  const std::string tag = "QUUX-V01-CS02-with-expander-SHA512-256";
  struct Case {
    std::string msg;
    std::size_t len;
    const char* out;
  } cases[] = {
      {"abcdef0123456789", 32, "087e45a86e2939ee8b91100af1583c4938e0f5fc6c9db4b107b83346bc967f58"},
      {"abc", 0x80,
       "7f1dddd13c08b543f2e2037b14cefb255b44c83cc397c1786d975653e36a6b11bdd7732d8b38adb4a0edc26a0cef4bb45217135456e58fbca1703cd"
       "6032cb1347ee720b87972d63fbf232587043ed2901bce7f22610c0419751c065922b488431851041310ad659e4b23520e1772ab29dcdeb2002222a36"
       "3f0c2b1c972b3efe1"},
  };
  // The length is the requested output size in bytes; 0x80 asks for 128 bytes, more than the 64
  // that one SHA-512 output gives, so the expander must chain two hash blocks.
  for (const auto& c : cases) {
    auto out = take(oprf::expandMessageXmd(bytes_of(c.msg), bytes_of(tag), c.len));
    EXPECT_EQ(to_hex(view(out)), c.out) << c.msg;
  }
}

TEST_F(Oprf, Rfc9497DeriveKeyPair) {
  const auto seed = from_hex("a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3");
  const auto info = from_hex("74657374206b6579");  // "test key"
  // Deriving from seed and info must land on kSkSm, which ties the evaluation vectors below to
  // this derivation.
  EXPECT_EQ(to_hex(view(take(oprf::deriveKey(view(seed), view(info))))), kSkSm);
}

TEST_F(Oprf, Rfc9497Vectors) {
  struct Case {
    const char *input, *blinded, *evaluated, *output;
  } cases[] = {
      {"00", "609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c",
       "7ec6578ae5120958eb2db1745758ff379e77cb64fe77b0b2d8cc917ea0869c7e",
       "527759c3d9366f277d8c6020418d96bb393ba2afb20ff90df23fb7708264e2f3ab9135e3bd69955851de4b1f9fe8a0973396719b7912ba9ee8aa7d0b5e24bcf6"},
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", "da27ef466870f5f15296299850aa088629945a17d1f5b7f5ff043f76b3c06418",
       "b4cbf5a4f1eeda5a63ce7b77c7d23f461db3fcab0dd28e4e17cecb5c90d02c25",
       "f4a74c9c592497375e796aa837e907b1a045d34306a749db9f34221f7e750cb4f2a6413a6bf6fa5e19ba6348eb673934a722a7ede2e7621306d18951e7cf2c73"},
  };
  const auto sk = from_hex(kSkSm);
  const auto r = from_hex(kBlind);
  // Each stage feeds the next: blindWith gives the element, blindEvaluate applies sk to it, and
  // finalize unblinds with the same r and hashes with the input. The first failing expectation
  // therefore names the stage at fault.
  for (const auto& c : cases) {
    const auto input = from_hex(c.input);
    auto blinded = take(oprf::blindWith(view(input), view(r)));
    EXPECT_EQ(to_hex(view(blinded.element)), c.blinded);
    auto evaluated = take(oprf::blindEvaluate(view(sk), view(blinded.element)));
    EXPECT_EQ(to_hex(view(evaluated)), c.evaluated);
    auto output = take(oprf::finalize(view(input), view(r), view(evaluated)));
    EXPECT_EQ(to_hex(view(output)), c.output);
  }
}

// Two calls to blind on one input must give different elements, yet both finalize to the same
// output, so the result depends only on input and key, not on the blind.
TEST_F(Oprf, RandomBlindsGiveTheSameOutput) {
  const auto sk = from_hex(kSkSm);
  const std::string input = "tovel.backup.pin.v1\n123456";
  auto a = take(oprf::blind(bytes_of(input)));
  auto b = take(oprf::blind(bytes_of(input)));
  EXPECT_NE(to_hex(view(a.element)), to_hex(view(b.element)));
  auto out_a = take(oprf::finalize(bytes_of(input), view(a.blind), view(take(oprf::blindEvaluate(view(sk), view(a.element))))));
  auto out_b = take(oprf::finalize(bytes_of(input), view(b.blind), view(take(oprf::blindEvaluate(view(sk), view(b.element))))));
  EXPECT_EQ(to_hex(view(out_a)), to_hex(view(out_b)));
}

// Malformed evaluated elements, including a 31-byte one, fail with BadKey; a bad blind fails with
// BadArgument; and a bad secret key fails with BadKey, so the error code tells which argument was
// wrong.
TEST_F(Oprf, RefusesBadElementsAndScalars) {
  const auto r = from_hex(kBlind);
  const auto input = from_hex("00");
  const std::vector<std::uint8_t> identity(32, 0);
  const std::vector<std::uint8_t> not_a_point(32, 0xff);
  const std::vector<std::uint8_t> order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_EQ(oprf::finalize(view(input), view(r), view(identity)).error().code, ErrorCode::BadKey);
  EXPECT_EQ(oprf::finalize(view(input), view(r), view(not_a_point)).error().code, ErrorCode::BadKey);
  EXPECT_EQ(oprf::finalize(view(input), view(r), view(std::vector<std::uint8_t>(31, 1))).error().code, ErrorCode::BadKey);
  EXPECT_EQ(oprf::blindWith(view(input), view(order)).error().code, ErrorCode::BadArgument);
  EXPECT_EQ(oprf::blindWith(view(input), view(identity)).error().code, ErrorCode::BadArgument);
  // The value refused as a blind is also refused as a secret key, here against the valid blinded
  // element from the first vector, so the refusal comes from the scalar and not the point.
  EXPECT_EQ(oprf::blindEvaluate(view(order), view(from_hex("609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c"))).error().code,
            ErrorCode::BadKey);
}

TEST_F(Oprf, Rfc7914Scrypt) {
  struct Case {
    std::string password, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    const char* out;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    // Every case asks for 64 bytes. The third costs about 128·r·n = 128·8·16384 bytes, which is 16
    // MiB, so it dominates this test's run time.
    auto out = take(scrypt(bytes_of(c.password), bytes_of(c.salt), c.n, c.r, c.p, 64));
    EXPECT_EQ(to_hex(view(out)), c.out) << c.password;
  }
}

TEST_F(Oprf, ScryptRefusesParametersOutOfRange) {
  const std::string pw = "pw";
  // 0, 1, 3 and 1000 are not powers of two greater than 1, and 1<<21 shows that an upper limit
  // exists. The vectors above prove that 16 and 16384 pass.
  for (std::uint64_t n : {0ull, 1ull, 3ull, 1000ull, (1ull << 21)}) {
    EXPECT_EQ(scrypt(bytes_of(pw), bytes_of(pw), n, 8, 1, 32).error().code, ErrorCode::BadArgument) << n;
  }
  // An r of 0 and an output length of 0 are refused as well; p stays at 1 in both checks.
  EXPECT_EQ(scrypt(bytes_of(pw), bytes_of(pw), 16, 0, 1, 32).error().code, ErrorCode::BadArgument);
  EXPECT_EQ(scrypt(bytes_of(pw), bytes_of(pw), 16, 8, 1, 0).error().code, ErrorCode::BadArgument);
}

}  // namespace
}  // namespace tovel::crypto
