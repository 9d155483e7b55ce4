// The page cache under eviction: the default budget holds every test's
// files whole, so here the budget is a few pages and every path of the
// clock, the table's deletions and the over-budget growth is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include <sys/stat.h>

#include "storage/disk/fault.h"
#include "storage/file_set.h"
#include "storage/log/log_reader.h"
#include "storage/page_cache.h"
#include "tests/support/fatal_of.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr unsigned INDEXES_AND_MISC = (1u << CUSTOMER_IDX) | (1u << VIDEO_IDX) | (1u << MISC_DAT);

// Against a model of what was put in each page: a page the cache still
// finds holds those bytes and the tag last set on it (0 once written), a
// page written by the step under way is never dropped (a step given up
// forgets exactly the pages it wrote; a step kept lets them go like any
// other), and a page added again starts as zeros with a tag of 0.
TEST(PageCache, EveryPageFoundHoldsWhatWasPutThereAndNoWrittenPageIsEvicted) {
  for (std::size_t budget_pages : {0, 16, 40, 200}) {
    SCOPED_TRACE(budget_pages);
    std::mt19937 rng(42 + static_cast<unsigned>(budget_pages));
    page_cache c(budget_pages * (page_cache::PAGE + 16), INDEXES_AND_MISC);
    std::map<std::pair<int, int>, std::vector<u8>> model;
    std::map<std::pair<int, int>, bool> dirty;
    std::map<std::pair<int, int>, std::uint8_t> tags;
    for (int it = 0; it < 50000; ++it) {
      const int file = static_cast<int>(rng() % FILE_COUNT);
      // Now and then a negative page number: the table must keep it apart.
      const int pg = static_cast<int>(rng() % 300) - (rng() % 50 == 0 ? 1000 : 0);
      const int op = static_cast<int>(rng() % 100);
      const auto k = std::make_pair(file, pg);
      if (op < 60) {
        page_cache::page p = c.find(file, pg);
        if (p.bytes == nullptr) {
          ASSERT_FALSE(dirty[k]) << "a written page was evicted: file " << file << ", page " << pg;
          p = c.add(file, pg);
          for (int i = 0; i < page_cache::PAGE; ++i) ASSERT_EQ(p.bytes[i], 0);
          ASSERT_EQ(c.tag(p), 0) << "a page read afresh keeps no tag";
          std::vector<u8> v(page_cache::PAGE);
          for (auto& b : v) b = static_cast<u8>(rng());
          std::memcpy(p.bytes, v.data(), v.size());
          model[k] = v;
          tags[k] = 0;
        } else {
          ASSERT_TRUE(model.count(k)) << "found a page never added";
          ASSERT_EQ(0, std::memcmp(p.bytes, model[k].data(), page_cache::PAGE)) << file << " " << pg;
          ASSERT_EQ(c.tag(p), tags[k]) << file << " " << pg;
          if (op < 20) {
            p.bytes[op] ^= 0x5a;
            model[k][static_cast<std::size_t>(op)] ^= 0x5a;
            c.mark_dirty(p);
            dirty[k] = true;
            tags[k] = 0;
          } else if (op < 40) {
            c.tag(p) = tags[k] = static_cast<std::uint8_t>(1 + rng() % 120);
          }
        }
      } else if (op < 62) {
        if (rng() % 2 == 0) {
          c.keep_step();
        } else {
          c.drop_step();
          for (const auto& [page, d] : dirty)
            if (d) {
              model.erase(page);
              ASSERT_EQ(c.find(page.first, page.second).bytes, nullptr) << "a page given up is still found";
            }
        }
        dirty.clear();
      } else if (op < 63 && rng() % 50 == 0) {
        c.clear();
        dirty.clear();
        model.clear();
      } else if (op < 70 && !dirty[k]) {
        c.forget(file, pg);
        ASSERT_EQ(c.find(file, pg).bytes, nullptr);
      }
    }
  }
}

// Random steps of writes across pages and files, one in ten abandoned,
// through a file set whose cache holds 16 pages (or, without the lock,
// none between operations): every read and view inside a step sees the
// step's writes, a page's tag is never found set once the page has been
// written since (a step given up changes its pages back: written too), after
// each step the set equals the model, and after a checkpoint the files on disk
// do too.
void steps_agree_with_a_model(bool cache) {
  temp_dir d;
  file_set_options opt;
  opt.cache = cache;
  opt.cache_bytes = 0;
  open_file_set ofs(opt);
  file_set& fs = ofs.fs();
  std::array<std::vector<u8>, FILE_COUNT> m;
  for (int f = 0; f < FILE_COUNT; ++f) {
    m[f].resize(static_cast<std::size_t>(fs.size(f)));
    if (!m[f].empty()) fs.read(f, 0, m[f].data(), static_cast<int>(m[f].size()));
  }
  std::set<std::pair<int, int>> tagged;  // pages tagged and not written since
  std::mt19937 rng(7);
  for (int s = 0; s < 400; ++s) {
    const auto saved = m;
    const bool abandon = rng() % 10 == 0;
    std::set<std::pair<int, int>> written;  // pages the step wrote: given up, their bytes change back
    {
      step st(fs);
      const int writes = 1 + static_cast<int>(rng() % 40);
      for (int w = 0; w < writes; ++w) {
        const int f = static_cast<int>(rng() % FILE_COUNT);
        const int len = 1 + static_cast<int>(rng() % 700);
        const int pos = static_cast<int>(rng() % (m[f].size() + 600));
        std::vector<u8> b(static_cast<std::size_t>(len));
        for (auto& x : b) x = static_cast<u8>(rng());
        fs.write(f, pos, b.data(), len);
        for (int pg = pos / page_cache::PAGE; pg <= (pos + len - 1) / page_cache::PAGE; ++pg) {
          tagged.erase({f, pg});
          written.insert({f, pg});
        }
        if (m[f].size() < static_cast<std::size_t>(pos + len)) m[f].resize(static_cast<std::size_t>(pos + len));
        std::memcpy(m[f].data() + pos, b.data(), b.size());
        const int rf = static_cast<int>(rng() % FILE_COUNT);
        if (m[rf].empty()) continue;
        const int rp = static_cast<int>(rng() % m[rf].size());
        const int rl = std::min<int>(static_cast<int>(m[rf].size()) - rp, 1 + static_cast<int>(rng() % 900));
        std::vector<u8> got(static_cast<std::size_t>(rl));
        fs.read(rf, rp, got.data(), rl);
        ASSERT_EQ(0, std::memcmp(got.data(), m[rf].data() + rp, got.size())) << "read in step " << s;
        const int vp = rp - rp % page_cache::PAGE;
        const int vl = std::min<int>(page_cache::PAGE, static_cast<int>(m[rf].size()) - vp);
        const file_set::tagged_view v = fs.view_tagged(rf, vp, vl);
        ASSERT_EQ(0, std::memcmp(v.bytes, m[rf].data() + vp, static_cast<std::size_t>(vl))) << "view in step " << s;
        const std::pair<int, int> vpage{rf, vp / page_cache::PAGE};
        if (*v.tag != 0) {
          ASSERT_TRUE(tagged.count(vpage)) << "a tag outlived a write, step " << s;
        }
        if (rng() % 2 == 0) {
          *v.tag = 1;
          tagged.insert(vpage);
        }
      }
      if (!abandon) st.commit();
    }
    if (abandon) {
      m = saved;
      for (const auto& pg : written) tagged.erase(pg);
    }
    for (int f = 0; f < FILE_COUNT; ++f) {
      const auto fi = static_cast<std::size_t>(f);
      ASSERT_EQ(static_cast<std::size_t>(fs.size(f)), m[fi].size());
      std::vector<u8> got(m[fi].size());
      if (!got.empty()) fs.read(f, 0, got.data(), static_cast<int>(got.size()));
      ASSERT_EQ(got, m[fi]) << "file " << FILE_NAMES[fi] << " after step " << s;
    }
    // The files on the disk show every finished change as soon as its step
    // ends, checkpoint or not; a step given up left them as they were.
    if (cache && s % 7 == 0) fs.checkpoint();
    for (int f = 0; f < FILE_COUNT; ++f)
      ASSERT_EQ(read_file(FILE_NAMES[f]), m[static_cast<std::size_t>(f)])
          << "on disk: " << FILE_NAMES[f] << " after step " << s;
  }
}

// A step given up after writing past a file's end, into a page an earlier
// change holds: a later change that writes further on with a gap reads,
// and leaves in the file, zeros in the gap rather than the given-up bytes.
TEST(PageCache, AStepGivenUpPastAFilesEndLeavesNothingThere) {
  temp_dir d;
  open_file_set ofs;
  file_set& fs = ofs.fs();
  const std::vector<u8> a(10, 'a');
  poke(VIDEO_DAT, 0, a.data(), 10);
  try {
    step st(fs);
    const std::vector<u8> junk(40, 'j');
    fs.write(VIDEO_DAT, 10, junk.data(), 40);
    fs.read(VIDEO_DAT, 100, nullptr, 1);  // a Read Error gives the step up
  } catch (const storage_fatal&) {
  }
  poke(VIDEO_DAT, 30, a.data(), 10);
  std::vector<u8> want(40, 0);
  std::fill_n(want.begin(), 10, 'a');
  std::fill_n(want.begin() + 30, 10, 'a');
  std::vector<u8> got(40);
  fs.read(VIDEO_DAT, 0, got.data(), 40);
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_file("video.dat"), want);
}

// However many changes a run makes between checkpoints, the log is
// bounded: a checkpoint comes once it reaches its limit in changes or in
// bytes, and the journal never grows past it by more than a change.
TEST(PageCache, TheLogIsBounded) {
  for (const bool by_count : {true, false}) {
    temp_dir d;
    file_set_options opt;
    opt.checkpoint_changes = by_count ? 8 : 1000000;
    if (!by_count) opt.checkpoint_bytes = 8 * 1024;
    open_file_set ofs(opt);
    file_set& fs = ofs.fs();
    const std::vector<u8> b(100, 'x');
    for (int i = 0; i < 300; ++i) {
      poke(TRANSACTION_DAT, i * page_cache::PAGE, b.data(),
           100);  // a page of its own
      if (by_count) {
        EXPECT_LT(fs.changes_since_checkpoint(), 8u) << "change " << i;
      }
      struct stat st {};
      ASSERT_EQ(stat(JOURNAL_NAME, &st), 0);
      EXPECT_LT(st.st_size, by_count ? 8 * 600 : 8 * 1024 + 600) << "change " << i;
    }
    EXPECT_GE(fs.checkpoints(), by_count ? 300u / 8 : 3u);
  }
}

TEST(PageCache, StepsThroughASixteenPageCacheAgreeWithAModel) { steps_agree_with_a_model(true); }
TEST(PageCache, StepsWithoutTheLockAgreeWithAModel) { steps_agree_with_a_model(false); }

}  // namespace

// A record stored near the largest file a 32-bit position reaches: the
// write that fits is made (in a file made sparse), the one past it ends
// with "Write Error" at once, and neither grows memory without bound.
TEST(PageCache, AWriteNearTheLargestFileIsMadeAndOnePastItIsAWriteError) {
  temp_dir d;
  open_file_set ofs;
  file_set& fs = ofs.fs();
  const std::vector<u8> record(60, 'r');
  const recpos last = INT32_MAX - 100;
  poke(VIDEO_DAT, last, record.data(), 60);
  std::vector<u8> got(60);
  fs.read(VIDEO_DAT, last, got.data(), 60);
  EXPECT_EQ(got, record);
  EXPECT_EQ(fs.size(VIDEO_DAT), last + 60);
  EXPECT_EQ(fatal_of([&] { poke(VIDEO_DAT, last + 60, record.data(), 60); }), "Write Error\n");
  EXPECT_EQ(fs.size(VIDEO_DAT), last + 60);
}
