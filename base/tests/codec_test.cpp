/*
 * Checks the hex and base64url codecs: encode turns bytes into text, and decode returns a Result
 * whose error text names the first problem found. Fixed vectors, malformed inputs and round trips
 * of random bytes of every length from 0 to 70 are compared against exact strings.
 */
#include "base/src/codec.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/src/text.hpp"

namespace zodazador {
namespace {

// Copies the bytes of the text into a vector so they can be compared with what decode returns.
std::vector<uint8_t> byte_vector(std::string_view s) {
  auto b = text::bytes(s);
  return {b.begin(), b.end()};
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<uint8_t> b = {0x00, 0x0f, 0xab, 0xff};
  // Each byte becomes two lowercase digits, high nibble first, so 0xab becomes "ab".
  EXPECT_EQ(hex::encode(b), "000fabff");
  EXPECT_EQ(hex::encode({}), "");
  EXPECT_EQ(hex::decode("000fabff").value(), b);
  EXPECT_EQ(hex::decode("000FABff").value(), b);
  EXPECT_TRUE(hex::decode("").value().empty());
}

TEST(Hex, RejectsMalformed) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c :
       std::vector<Case>{{"abc", "invalid hex: odd length"},
                         {"0g", "invalid hex: bad character at offset 1"},
                         {"g0", "invalid hex: bad character at offset 0"},
                         {" 0a ", "invalid hex: bad character at offset 0"},
                         {"0x12", "invalid hex: bad character at offset 1"},
                         {std::string("0\0", 2), "invalid hex: bad character at offset 1"}}) {
    // The offset is that of the first byte that is not a hex digit: in "0x12" it is the 'x' at 1.
    // The embedded NUL case shows that decode goes by the string's length, not by a terminator.
    auto r = hex::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(Hex, IsLowerHex) {
  // is_lower_hex requires exactly the given length and only 0-9 and a-f: uppercase, a length of 5
  // for 4 characters, or 'g' each fail, and an empty string with length 0 passes.
  EXPECT_TRUE(hex::is_lower_hex("09af", 4));
  EXPECT_FALSE(hex::is_lower_hex("09AF", 4));
  EXPECT_FALSE(hex::is_lower_hex("09af", 5));
  EXPECT_FALSE(hex::is_lower_hex("09ag", 4));
  EXPECT_TRUE(hex::is_lower_hex("", 0));
}

// Output is unpadded, so "f" gives two characters and no '=' follows.
TEST(Base64Url, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where the URL alphabet differs from the standard one.
      {"\xfb\xff", "-_8"},
      {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(b64url::encode(text::bytes(plain)), encoded);
    EXPECT_EQ(b64url::decode(encoded).value(), byte_vector(plain)) << encoded;
  }
}

TEST(Base64Url, RejectsNonCanonicalText) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c :
       std::vector<Case>{{"Zg==", "invalid base64url: bad character at offset 2"},
                         {"Zm8=", "invalid base64url: bad character at offset 3"},
                         {"+_8A", "invalid base64url: bad character at offset 0"},
                         {"-/8A", "invalid base64url: bad character at offset 1"},
                         {"Zm9 v", "invalid base64url: impossible length"},
                         {"Zm 9", "invalid base64url: bad character at offset 2"},
                         {"Zm9v\n", "invalid base64url: impossible length"},
                         {"Zm9v\nZg", "invalid base64url: bad character at offset 4"},
                         {"Zm\xc3\xa9", "invalid base64url: bad character at offset 2"},
                         {"Z", "invalid base64url: impossible length"},
                         {"Zm9vY", "invalid base64url: impossible length"},
                         {"Zh", "invalid base64url: unused bits are not zero"},   // "f" is "Zg"
                         {"Zm9", "invalid base64url: unused bits are not zero"},  // "fo" is "Zm8"
                         {"-_-", "invalid base64url: unused bits are not zero"}}) {
    // Length is checked before characters: "Zm9 v" has 5 characters and is reported as an
    // impossible length, although it contains a space. A length that leaves 1 over after a
    // multiple of 4 can never come from encoding, as in "Z" and "Zm9vY". Padding is refused as an
    // ordinary bad character.
    auto r = b64url::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string text = b64url::encode(b);
    // Unpadded length is (n*4+2)/3: n=1 gives 2, n=2 gives 3, n=3 gives 4 and n=4 gives 6.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(b64url::decode(text).value(), b) << n;
    // The hex codec is round-tripped on the same bytes.
    EXPECT_EQ(hex::decode(hex::encode(b)).value(), b);
  }
}

}  // namespace
}  // namespace zodazador
