// Decoding the deposit-addresses account and the text forms written to Redis.

#include "p_shared_lib/account.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace korbal::p_shared_lib {
namespace {

// Builds an accepted image whose address fields have known contents and whose other bytes, apart
// from the discriminator, hold `fill_unread`. Two images with different fills therefore differ
// only where no address getter reads.
std::vector<std::uint8_t> image_with(std::uint8_t fill_unread) {
  std::vector<std::uint8_t> data(DepositAddresses::size, fill_unread);
  data[0] = 0;
  for (std::size_t i = 8; i < 40; ++i) data[i] = static_cast<std::uint8_t>(i);               // owner
  for (std::size_t i = 48; i < 68; ++i) data[i] = static_cast<std::uint8_t>(i - 48);         // evm 0..19
  // Runs 222 to 249, then 200 to 203: always within a byte and never zero.
  for (std::size_t i = 72; i < 104; ++i) data[i] = static_cast<std::uint8_t>(200 + i % 50);  // svm
  for (std::size_t i = 104; i < 136; ++i) data[i] = static_cast<std::uint8_t>(i - 104);      // sui 0..31
  return data;
}

TEST(DepositAddresses, RejectsWrongLengthOrDiscriminator) {
  std::vector<std::uint8_t> discriminator_one(DepositAddresses::size, 0);
  discriminator_one[0] = 1;
  // Empty, one byte short, one byte long, and the right length with a wrong discriminator. The
  // zero-filled ones start with a valid discriminator, so only their length can get them refused.
  const std::vector<std::vector<std::uint8_t>> bad{
      {}, std::vector<std::uint8_t>(3303, 0), std::vector<std::uint8_t>(3305, 0), discriminator_one};
  for (const auto& data : bad) {
    SCOPED_TRACE(data.size());
    auto r = DepositAddresses::from_account_data(data);
    // Stops the test here on success, since error() may only be called on a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(debug_name(r.error()), "InvalidAccountData");
  }
}

TEST(DepositAddresses, ReadsFieldsAtTheirPositionsWhateverTheUnreadBytesHold) {
  auto a = DepositAddresses::from_account_data(image_with(0x00));
  auto b = DepositAddresses::from_account_data(image_with(0xff));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->evm_address()[0], 0);
  EXPECT_EQ(a->evm_address()[19], 19);
  EXPECT_EQ(normalize_evm_address(a->evm_address()), "0x000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_EQ(normalize_sui_address(a->sui_address()),
            "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The owner starts at position 8 and each of its bytes holds its own position, so the first is
  // 8.
  EXPECT_EQ(a->owner().bytes[0], 8);
  EXPECT_EQ(a->svm_address().bytes[0], 200 + 72 % 50);
  // Equal texts from both fills show that no getter strays into a neighbouring gap, such as bytes
  // 40 to 47.
  EXPECT_EQ(a->owner_text(), b->owner_text());
  EXPECT_EQ(a->svm_address_text(), b->svm_address_text());
  EXPECT_EQ(normalize_evm_address(a->evm_address()), normalize_evm_address(b->evm_address()));
  EXPECT_EQ(normalize_sui_address(a->sui_address()), normalize_sui_address(b->sui_address()));
  const auto expected = image_with(0x00);
  EXPECT_TRUE(std::equal(a->image().begin(), a->image().end(), expected.begin(), expected.end()));
}

TEST(DepositAddresses, AllZeroAddressesAreUnsetAndALastNonZeroByteIsSet) {
  std::vector<std::uint8_t> data(DepositAddresses::size, 0);
  // All zeros is still a valid account, because the discriminator is 0 too.
  auto zero = DepositAddresses::from_account_data(data);
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->has_svm_address());
  EXPECT_FALSE(zero->has_evm_address());
  EXPECT_FALSE(zero->has_sui_address());
  // Base58 writes each leading zero byte as "1", so 32 zero bytes give 32 ones.
  EXPECT_EQ(zero->svm_address_text(), std::string(32, '1'));
  EXPECT_EQ(zero->owner_text(), std::string(32, '1'));
  EXPECT_EQ(normalize_evm_address(zero->evm_address()), "0x" + std::string(40, '0'));
  EXPECT_EQ(normalize_sui_address(zero->sui_address()), "0x" + std::string(64, '0'));

  // Each position is offset plus width minus one: 72 + 32 - 1 = 103, 48 + 20 - 1 = 67, 104 + 32 -
  // 1 = 135. A scan stopping one byte early would report these addresses as unset.
  data[103] = 1;  // last SVM byte
  data[67] = 1;   // last EVM byte
  data[135] = 1;  // last Sui byte
  auto last = DepositAddresses::from_account_data(data);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->has_svm_address());
  EXPECT_TRUE(last->has_evm_address());
  EXPECT_TRUE(last->has_sui_address());
  EXPECT_EQ(normalize_evm_address(last->evm_address()), "0x" + std::string(39, '0') + "1");
}

}  // namespace
}  // namespace korbal::p_shared_lib
