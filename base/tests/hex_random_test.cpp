#include <gtest/gtest.h>

#include <set>

#include "base/hex.hpp"
#include "base/random.hpp"

TEST(Hex, EncodeDecode) {
  const std::vector<std::uint8_t> b{0x00, 0x1f, 0xab, 0xff};
  EXPECT_EQ(base::to_hex(b), "001fabff");
  EXPECT_EQ(base::to_hex_upper(b), "001FABFF");
  EXPECT_EQ(base::from_hex("001FabfF"), b);
  EXPECT_EQ(base::from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(base::from_hex("abc"));
  EXPECT_FALSE(base::from_hex("0g"));
  EXPECT_FALSE(base::from_hex("0 "));
}

TEST(Random, BytesDifferAndCoinIsBalanced) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 100; ++i) seen.insert(base::random_array<16>());
  EXPECT_EQ(seen.size(), 100u);

  int heads = 0;
  for (int i = 0; i < 10000; ++i) heads += base::random_bool();
  EXPECT_GT(heads, 4500);  // about 10 standard deviations of slack
  EXPECT_LT(heads, 5500);
}
