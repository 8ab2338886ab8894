/*
 * Checks Ed25519 key derivation, signing and verification against fixed vectors and tampered
 * inputs, SHA-256 digests of a set of inputs through both of its overloads, and random_bytes
 * filling a span. The unhex and fixed helpers turn hex text into byte vectors and fixed-size
 * arrays, public_key and sign return Results, and verify returns a bool.
 */
#include "base/src/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zodazador::crypto {
namespace {

// Reads two hex digits at a time, so a trailing odd digit is dropped because the loop needs i + 1
// < size.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies at most N bytes into a zero-filled array and fails the current test, without stopping it,
// when the text does not hold exactly N bytes.
template <size_t N>
std::array<uint8_t, N> fixed(std::string_view hex) {
  const auto v = unhex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N) << hex;
  std::copy_n(v.begin(), std::min(v.size(), N), out.begin());
  return out;
}

Seed seed_of(std::string_view hex) { return Seed(std::span<const uint8_t, 32>(fixed<32>(hex))); }

// Ed25519 test vectors of RFC 8032, section 7.1.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
// Adjacent string literals join, so each signature below is a single 128-digit string.
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, StandardVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Seed seed = seed_of(v.seed);
    const auto message = unhex(v.message);

    auto pk = public_key(seed);
    ASSERT_TRUE(pk) << pk.error().to_string();
    // The public key derived from the seed must match the vector byte for byte.
    EXPECT_EQ(*pk, fixed<32>(v.public_key));

    auto sig = sign(seed, message);
    ASSERT_TRUE(sig) << sig.error().to_string();
    // The signature must equal the vector exactly, not just verify.
    EXPECT_EQ(*sig, fixed<64>(v.signature));

    EXPECT_TRUE(verify(*pk, message, *sig));
  }
}

TEST(Ed25519, VerifyRejectsAnyChange) {
  const auto& v = kVectors[2];
  const auto key = fixed<32>(v.public_key);
  const auto message = unhex(v.message);
  const auto good = fixed<64>(v.signature);
  ASSERT_TRUE(verify(key, message, good));

  // Bit b flips byte b/8 with mask 1 << (b%8), so bit 300 flips byte 37 with 0x10; the positions
  // hit both ends of each 32-byte half of the 64-byte signature.
  for (size_t bit : {0u, 7u, 255u, 256u, 300u, 511u}) {
    auto sig = good;
    sig[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify(key, message, sig)) << "signature bit " << bit;
  }

  auto changed = message;
  // TEST 3's message has two bytes, so index 1 is its last byte.
  changed[1] ^= 0x01;
  EXPECT_FALSE(verify(key, changed, good));
  EXPECT_FALSE(verify(key, std::vector<uint8_t>{}, good));

  auto other_key = key;
  other_key[0] ^= 0x01;
  EXPECT_FALSE(verify(other_key, message, good));
  // This is a valid key from another vector, which must still refuse this signature.
  EXPECT_FALSE(verify(fixed<32>(kVectors[0].public_key), message, good));

  // A key that is no curve point at all is refused, not a crash.
  PublicKey garbage;
  // All 0xff is used as a 32-byte key that verify must refuse without crashing.
  garbage.fill(0xff);
  EXPECT_FALSE(verify(garbage, message, good));
}

TEST(Ed25519, VerifyRejectsWrongLengthSignatures) {
  const auto& v = kVectors[0];
  const auto key = fixed<32>(v.public_key);
  const auto good = unhex(v.signature);
  auto longer = good;
  longer.push_back(0);
  // verify takes the signature as a span of any length and must refuse 65, 63 and 0 bytes.
  EXPECT_FALSE(verify(key, {}, longer));
  EXPECT_FALSE(verify(key, {}, std::span(good).first(63)));
  EXPECT_FALSE(verify(key, {}, std::vector<uint8_t>{}));
}

TEST(Ed25519, VerifyRejectsMalleatedSignature) {
  // TEST 1's signature with the group order L added to S: the same curve equation holds, so a
  // verifier that skips the S < L check would accept a second valid-looking signature.
  const auto& v = kVectors[0];
  const auto malleated = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf2"
      "9380d25bf5f0595bbe24655141438e7a101b");
  // TEST 1's message is empty, so the empty span matches the message that was signed.
  EXPECT_FALSE(verify(fixed<32>(v.public_key), {}, malleated));
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  auto a = generate_seed();
  auto b = generate_seed();
  ASSERT_TRUE(a && b);
  // The two seeds are compared over all 32 bytes.
  EXPECT_FALSE(std::equal(a->data(), a->data() + 32, b->data()));

  const std::string text = "heartbeat|abc|1700000000";
  const std::span msg(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto pk = public_key(*a);
  auto sig = sign(*a, msg);
  ASSERT_TRUE(pk && sig);
  EXPECT_TRUE(verify(*pk, msg, *sig));
  // A signature from seed a must not verify under the key of seed b.
  EXPECT_FALSE(verify(public_key(*b).value(), msg, *sig));
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The string_view and byte-span overloads must give the same digest; the trace shows only 10
    // characters so that the million-byte input stays readable.
    EXPECT_EQ(sha256(std::string_view(c.input)), fixed<32>(c.digest)) << c.input.substr(0, 10);
    const std::span bytes(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    EXPECT_EQ(sha256(bytes), fixed<32>(c.digest));
  }
}

TEST(RandomBytes, FillsTheWholeSpan) {
  // The buffers start zeroed, so any part that random_bytes leaves unfilled stays zero.
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  // The chance that a random 64-byte tail is all zero is nil; a short fill would leave one.
  EXPECT_NE(std::vector<uint8_t>(a.end() - 64, a.end()), std::vector<uint8_t>(64, 0));
  // An empty span is a successful fill.
  EXPECT_TRUE(random_bytes({}));
}

}  // namespace
}  // namespace zodazador::crypto
