// Randomized test of the index against an ordered map of case-folded
// keys, with the consistency checker run as it goes.  The seed is printed;
// set VIDEOSHOP_SEED to replay a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "storage/check.h"
#include "tests/support/index_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

unsigned seed_for_run() {
  if (const char* s = std::getenv("VIDEOSHOP_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

std::string fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

using key20 = std::array<u8, 20>;

struct model_run {
  std::mt19937 rng;
  std::map<std::string, std::pair<std::string, recpos>> model;  // folded -> (as stored, position)
  std::string alphabet;
  int max_len;

  std::string random_key() {
    std::uniform_int_distribution<int> len(1, max_len);
    std::uniform_int_distribution<std::size_t> ch(0, alphabet.size() - 1);
    std::string s;
    for (int i = len(rng); i > 0; --i) s += alphabet[ch(rng)];
    return s;
  }
  std::string random_case(std::string s) {
    for (char& c : s)
      if (std::isalpha(static_cast<unsigned char>(c)) && (rng() & 1)) c = static_cast<char>(c ^ 0x20);
    return s;
  }
  // A held key near a random one (the map is too large to index into).
  std::string existing_key() {
    auto it = model.lower_bound(fold(random_key()));
    if (it == model.end()) it = model.begin();
    return random_case(it->second.first);
  }

  // Inserts a key the way the program does (the index first, then the
  // record); a key held in any letter case must be refused.
  void insert(const key20& kk) {
    const std::string folded = fold(key_text(kk.data()));
    const recpos p = next_video_position();
    const bool present = model.count(folded) != 0;
    ASSERT_EQ(index_insert(video_file(), p, kk.data()), present ? 1 : 0) << key_text(kk.data());
    if (!present) {
      store_video_record(kk);
      model[folded] = {key_text(kk.data()), p};
    }
  }

  void step() {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    const std::string key = (op >= 5 && !model.empty()) ? existing_key() : random_key();
    const auto kk = make_key(key);
    const std::string folded = fold(key_text(kk.data()));
    if (op < 5) {
      insert(kk);
    } else if (op < 7) {
      std::array<u8, 60> rec{};
      recpos p = 0;
      btree_search(video_file(), p, rec, kk.data());
      const auto it = model.find(folded);
      ASSERT_EQ(p, it == model.end() ? NIL : it->second.second) << key;
    } else if (!model.empty()) {
      const auto it = model.find(folded);
      if (it == model.end()) return;
      std::array<u8, 60> rec{};
      read_at(shop_files(), VIDEO_DAT, it->second.second, rec.data(), 60);
      btree_delete(video_file(), it->second.second, rec, kk.data());
      model.erase(it);
    }
  }
};

std::string check() { return check_data_file(video_file()); }

// Each run gets fresh files and a printed seed.
struct BtreeModel : testing::Test {
  const unsigned seed = seed_for_run();
  temp_dir dir;
  open_file_set files;
  void SetUp() override { std::cout << "VIDEOSHOP_SEED=" << seed << "\n"; }
};

TEST_F(BtreeModel, SmallTreeCheckedAfterEveryOperation) {
  model_run run{std::mt19937(seed), {}, "aAbBcC_[ 0", 3};
  for (int i = 0; i < 6000; ++i) {
    ASSERT_NO_FATAL_FAILURE(run.step()) << "seed " << seed << " step " << i;
    ASSERT_EQ(check(), "") << "seed " << seed << " step " << i;
  }
}

TEST_F(BtreeModel, LargeTreeOfAHundredThousandKeys) {
  model_run run{std::mt19937(seed), {}, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 12};
  // Mostly inserts until 100,000 keys are held, then a mixed phase.
  std::size_t checked_at = 0;
  while (run.model.size() < 100000) {
    ASSERT_NO_FATAL_FAILURE(run.insert(make_key(run.random_key()))) << "seed " << seed;
    if (run.model.size() % 50000 == 0 && run.model.size() != checked_at) {
      checked_at = run.model.size();
      ASSERT_EQ(check(), "") << "seed " << seed;
    }
  }
  for (int i = 1; i <= 60000; ++i) {
    ASSERT_NO_FATAL_FAILURE(run.step()) << "seed " << seed << " step " << i;
    if (i % 20000 == 0) {
      ASSERT_EQ(check(), "") << "seed " << seed << " step " << i;
    }
  }
}

}  // namespace
