// The batched stores videoshop-admin import makes (index_batch beside
// record_batch) leave the same bytes in all six files as the same keys
// stored one at a time, as the screens store them, in the same steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "screens/shop_files.h"
#include "storage/btree.h"
#include "storage/check.h"
#include "storage/file_set.h"
#include "storage/keyed_store.h"
#include "storage/record_templates.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::array<u8, VIDEO_LEN> video(const std::string& title) {
  std::array<u8, VIDEO_LEN> r = VIDEO_TEMPLATE_BYTES;
  const auto t = text20(title);
  std::copy(t.begin(), t.end(), r.begin() + V_TITLE);
  return r;
}

// Each step's keys one at a time: the index entry, then the record placed
// and linked; the refused keys in order.
std::vector<std::string> store_one_at_a_time(const std::vector<std::vector<std::string>>& steps) {
  std::vector<std::string> refused;
  const keyed_file f = video_file();
  for (const auto& keys : steps) {
    step s(shop_files());
    for (const std::string& k : keys) {
      auto r = video(k);
      file_header h = read_header(f.data);
      const recpos p = choose_record_position(f.data, h);
      if (!store_keyed_record(f, p, r, r.data() + V_TITLE, h)) refused.push_back(k);
    }
    s.commit();
  }
  return refused;
}

std::vector<std::string> store_batched(const std::vector<std::vector<std::string>>& steps) {
  std::vector<std::string> refused;
  const keyed_file f = video_file();
  for (const auto& keys : steps) {
    step s(shop_files());
    index_batch index(f);
    record_batch records(f.data);
    for (const std::string& k : keys) {
      auto r = video(k);
      if (index.insert(records.next_position(), r.data() + V_TITLE) != 0) {
        refused.push_back(k);
        continue;
      }
      records.store(r);
    }
    index.flush();
    records.flush();
    s.commit();
  }
  return refused;
}

struct KeyedBatchTest : testing::Test {
  temp_dir dir;
  open_file_set files;

  // Both ways from the same files; the files each leaves, compared byte
  // for byte, and each checked.
  void expect_same_bytes(const std::vector<std::vector<std::string>>& steps) {
    files.reopen();
    const shop_image before = shop_bytes(dir.path());
    const std::vector<std::string> refused_one = store_one_at_a_time(steps);
    const shop_image one = shop_bytes(dir.path());
    restore_shop(dir.path(), before);
    files.reopen();
    const std::vector<std::string> refused_batch = store_batched(steps);
    const shop_image batched = shop_bytes(dir.path());
    EXPECT_EQ(refused_batch, refused_one);
    for (std::size_t i = 0; i < FILE_COUNT; ++i) EXPECT_TRUE(batched[i] == one[i]) << FILE_NAMES[i] << " differs";
    const check_result r = check_shop(open_shop_fds());
    EXPECT_TRUE(r.clean()) << r.fault_count << " faults";
  }
};

std::vector<std::vector<std::string>> in_steps(const std::vector<std::string>& keys, std::size_t per_step) {
  std::vector<std::vector<std::string>> steps;
  for (std::size_t i = 0; i < keys.size(); i += per_step)
    steps.emplace_back(keys.begin() + static_cast<long>(i),
                       keys.begin() + static_cast<long>(std::min(keys.size(), i + per_step)));
  return steps;
}

std::string numbered(const char* prefix, int n) {
  char b[24];
  std::snprintf(b, sizeof b, "%s%05d", prefix, n);
  return b;
}

// Orders the batch meets: ascending (an export read back: nearly every
// key goes to the leaf of the one before), descending, random, and runs of
// each, with repeats in other letter cases within a step and across steps.
TEST_F(KeyedBatchTest, EveryOrderOfKeysIntoAnEmptyIndex) {
  std::mt19937 rng(28);
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back(numbered("Up ", i));
  for (int i = 1500; i > 0; --i) keys.push_back(numbered("Down ", i));
  for (int i = 0; i < 1500; ++i) keys.push_back(numbered("Any ", static_cast<int>(rng() % 2000)));
  for (int run = 0; run < 40; ++run) {
    const int from = static_cast<int>(rng() % 5000);
    for (int i = 0; i < 30; ++i) keys.push_back(numbered(run % 2 ? "RUN " : "run ", from + i));
  }
  keys.push_back("UP 00007");  // a key of the first step, in capitals
  expect_same_bytes(in_steps(keys, 700));
}

// A shop with freed records and freed index nodes: the batch takes the
// freed records first, as a single store does, and splits into freed nodes.
TEST_F(KeyedBatchTest, FreedRecordsAndNodesAreTakenFirst) {
  std::vector<std::string> first;
  for (int i = 0; i < 600; ++i) first.push_back(numbered("Film ", i));
  store_one_at_a_time(in_steps(first, 100));
  for (int i = 100; i < 500; i += 1) {
    std::array<u8, VIDEO_LEN> rec{};
    recpos p = NIL;
    const auto k = text20(numbered("Film ", i));
    btree_search(video_file(), p, rec, k.data());
    ASSERT_FALSE(is_nil(p));
    btree_delete(video_file(), p, rec, k.data());
  }
  ASSERT_FALSE(is_nil(read_header(video_file().data).free_head));
  ASSERT_FALSE(is_nil(shop_files().read_recpos(MISC_DAT, VIDEO_HEADER + INDEX_FREE_OFFSET)));
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 900; ++i) keys.push_back(numbered("film ", static_cast<int>(rng() % 1000)));
  for (int i = 1000; i < 1400; ++i) keys.push_back(numbered("Film ", i));
  expect_same_bytes(in_steps(keys, 256));
}

}  // namespace
