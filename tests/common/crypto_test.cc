#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrano::crypto {
namespace {

// Test cases 1, 2 and 6 of RFC 4231 (the last one has a key longer than SHA-256's block).
TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Row {
    std::string key, message, mac;
  } rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(to_hex(hmac_sha256(row.key, row.message)), row.mac);
  }
}

TEST(Crypto, RandomSecretsAndConstantTimeEquality) {
  const std::string a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(equal_constant_time(a, a));
  EXPECT_FALSE(equal_constant_time(a, b));
  EXPECT_FALSE(equal_constant_time(a, a.substr(1)));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("abc", "ab"));
  EXPECT_FALSE(equal_constant_time("", "a"));
}

TEST(Crypto, PasswordHashesCheckTheirOwnPasswordOnly) {
  const std::string hash = hash_password("demo", true);
  EXPECT_TRUE(can_verify_password_hash(hash));
  EXPECT_TRUE(verify_password(hash, "demo"));
  EXPECT_FALSE(verify_password(hash, "Demo"));
  EXPECT_NE(hash_password("demo", true), hash);  // salted
  // A hash made on the other platform, or damaged, is never taken as a match.
  for (const std::string foreign : {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", "$pbkdf2-sha256$i=1000$AA$AA",
                                    "", "demo"}) {
    if (can_verify_password_hash(foreign)) continue;
    EXPECT_FALSE(verify_password(foreign, "demo")) << foreign;
  }
}

}  // namespace
}  // namespace veltrano::crypto
