#include "StationMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

StationDynamic_skel *tag(uintptr_t v) { return reinterpret_cast<StationDynamic_skel *>(v); }

std::vector<std::string> order(StationMap &m) {
  std::vector<std::string> keys;
  m.startIteration();
  const char *k = nullptr;
  while (m.next(&k)) keys.push_back(k);
  return keys;
}

std::string byteKey(int b) { return std::string(1, static_cast<char>(b)); }

}  // namespace

TEST(StationMap, HashIsFiveTimesPlusByteUnsigned) {
  EXPECT_EQ(StationMap::hashKey(""), 0u);
  EXPECT_EQ(StationMap::hashKey("A"), 65u);
  EXPECT_EQ(StationMap::hashKey("AB"), 5u * 65 + 66);
  // Bytes count unsigned, and the sum wraps at 32 bits.
  EXPECT_EQ(StationMap::hashKey("\xff"), 255u);
  std::string longKey(20, 'z');
  uint32_t h = 0;
  for (char c : longKey) h = h * 5u + static_cast<unsigned char>(c);
  EXPECT_EQ(StationMap::hashKey(longKey.c_str()), h);
}

TEST(StationMap, EmptyMapIteratesNothing) {
  StationMap m;
  m.startIteration();
  EXPECT_EQ(m.next(), nullptr);
  EXPECT_EQ(m.next(), nullptr);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.find("XX-ABC"), nullptr);
}

TEST(StationMap, FindComparesByContentAndKeepsItsOwnCopy) {
  StationMap m;
  char key[] = "XX-ST01";
  m.insert(key, tag(8));
  key[0] = 'Y';  // the caller's buffer changes; the map's key does not
  EXPECT_EQ(m.find("XX-ST01"), tag(8));
  EXPECT_EQ(m.find("YX-ST01"), nullptr);
  EXPECT_EQ(m.find(std::string("XX-ST01").c_str()), tag(8));
}

// Keys picked so that the order can be worked out by hand:
//   "a" = 97 and "-A" = 5*45 + 65 = 290 share bucket 97 of 193;
//   "b" = 98 has bucket 98. The later insert heads the chain.
TEST(StationMap, NewStationHeadsItsChain) {
  StationMap m;
  m.insert("b", tag(1));
  m.insert("a", tag(2));
  m.insert("-A", tag(3));
  EXPECT_EQ(order(m), (std::vector<std::string>{"-A", "a", "b"}));
}

// X = "\x01" hashes to 1. Y = {119,5,2,5,3} hashes to
// 625*119 + 125*5 + 25*2 + 5*5 + 3 = 75078 = 193*389 + 1, so X and Y share
// bucket 1 both among 193 and among 389 buckets. The one-byte keys 2..193
// hash to themselves.
TEST(StationMap, GrowthReinsertsBucketByBucketFromEachChainHead) {
  const std::string X = byteKey(1);
  const std::string Y = "\x77\x05\x02\x05\x03";
  ASSERT_EQ(StationMap::hashKey(Y.c_str()), 75078u);

  StationMap m;
  m.insert(X.c_str(), tag(1));
  m.insert(Y.c_str(), tag(2));
  for (int b = 2; b <= 192; ++b) m.insert(byteKey(b).c_str(), tag(b + 1));
  ASSERT_EQ(m.size(), 193u);
  EXPECT_EQ(m.bucketCount(), 193u);

  // Bucket 1 holds Y then X; buckets 2..192 one key each.
  std::vector<std::string> before{Y, X};
  for (int b = 2; b <= 192; ++b) before.push_back(byteKey(b));
  EXPECT_EQ(order(m), before);

  // The 194th station makes the table grow to 389 buckets first. Y leaves
  // bucket 1 first and X then goes to the head of the new chain before it;
  // the new key 193 lands in bucket 193.
  m.insert(byteKey(193).c_str(), tag(194));
  EXPECT_EQ(m.bucketCount(), 389u);
  std::vector<std::string> after{X, Y};
  for (int b = 2; b <= 193; ++b) after.push_back(byteKey(b));
  EXPECT_EQ(order(m), after);

  EXPECT_EQ(m.find(X.c_str()), tag(1));
  EXPECT_EQ(m.find(Y.c_str()), tag(2));
  EXPECT_EQ(m.find(byteKey(193).c_str()), tag(194));
}

TEST(StationMap, GrowsThroughThePrimeList) {
  StationMap m;
  const size_t expected[][2] = {{193, 193}, {194, 389}, {389, 389}, {390, 769}, {1544, 3079}};
  size_t inserted = 0;
  for (const auto &step : expected) {
    while (inserted < step[0]) {
      m.insert(("K" + std::to_string(inserted)).c_str(), tag(inserted + 1));
      ++inserted;
    }
    EXPECT_EQ(m.bucketCount(), step[1]) << "after " << step[0] << " stations";
  }
  // Every station is still found and iterated exactly once.
  EXPECT_EQ(order(m).size(), inserted);
  for (size_t i = 0; i < inserted; ++i)
    ASSERT_EQ(m.find(("K" + std::to_string(i)).c_str()), tag(i + 1));
}

TEST(StationMap, RestartAbandonsAnIterationUnderWay) {
  StationMap m;
  m.insert("a", tag(1));
  m.insert("b", tag(2));
  m.startIteration();
  EXPECT_EQ(m.next(), tag(1));
  m.startIteration();
  EXPECT_EQ(m.next(), tag(1));
  EXPECT_EQ(m.next(), tag(2));
  EXPECT_EQ(m.next(), nullptr);
}
