// The indexed list against a plain vector doing the same, over random additions, removals (also
// during walks) and position lookups, below and above the length where the index is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/IndexedList.h"

namespace {

std::vector<int> Walked(TIndexedList<int, int>& list) {
  std::vector<int> keys;
  list.ForEach([&](int key, int value) {
    EXPECT_EQ(key * 10, value);
    keys.push_back(key);
  });
  return keys;
}

TEST(IndexedList, KeepsInsertionOrderAndFindsEveryKeyAsAPlainListDoes) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    TIndexedList<int, int> list;
    std::vector<int> model;
    for (int step = 0; step < 4000; ++step) {
      const int key = static_cast<int>(random() % 300);
      const bool present = std::find(model.begin(), model.end(), key) != model.end();
      switch (random() % 4) {
        case 0:
        case 1:
          ASSERT_EQ(!present, list.Add(key, key * 10));
          if (!present) model.push_back(key);
          break;
        case 2:
          ASSERT_EQ(present, list.Remove(key));
          std::erase(model, key);
          break;
        default:
          // A walk that removes every other entry it meets, as a listener removing others does.
          std::vector<int> met;
          list.ForEach([&](int k, int) {
            met.push_back(k);
            if (met.size() % 2 == 0) {
              list.Remove(k);
              std::erase(model, k);
            }
          });
          break;
      }
      ASSERT_EQ(model.size(), list.Size());
      ASSERT_EQ(std::find(model.begin(), model.end(), key) != model.end(), list.Contains(key));
      if (const int* v = list.Find(key)) {
        ASSERT_EQ(key * 10, *v);
      }
    }
    EXPECT_EQ(model, Walked(list));
    for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(model[i], list.At(i).key);
    if (!model.empty()) {
      EXPECT_EQ(model.back(), list.Last()->key);
    }
  }
}

TEST(IndexedList, AnEntryAddedDuringAWalkIsWalkedAndARemovedOneIsNot) {
  TIndexedList<int, int> list;
  for (int k = 0; k < 20; ++k) list.Add(k, k * 10);
  std::vector<int> met;
  list.ForEach([&](int k, int) {
    met.push_back(k);
    if (k == 0) list.Remove(5);
    if (k == 1) list.Add(100, 1000);
  });
  EXPECT_EQ(0, std::count(met.begin(), met.end(), 5));
  EXPECT_EQ(100, met.back());
  EXPECT_EQ(20u, list.Size());
}

}  // namespace
