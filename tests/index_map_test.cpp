// A lookup searches the index where it lies in the system's page cache,
// through a read-only mapping of the file, while the directory's lock is
// held.  What can go wrong there: a byte a change under way has written
// (only in our cache) taken from the file instead, an index grown past the
// mapping read past it, a damaged node read through the mapping ending
// otherwise than through the cache, the file cut short underneath, and a
// start-up reading the files before the journal's changes are made in them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/disk/fault.h"
#include "tests/support/fatal_of.h"
#include "tests/support/index_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string key_name(int n) {
  char b[12];
  std::snprintf(b, sizeof b, "K%04d", n);
  return b;
}

// Adds a key the way the program does: the index first, then the record.
void add(int n) {
  const auto k = make_key(key_name(n));
  const recpos p = next_video_position();
  ASSERT_EQ(index_insert(video_file(), p, k.data()), 0) << n;
  ASSERT_EQ(store_video_record(k), p) << n;
}

// Where the key's record lies (NIL: not found), after checking the record
// carries the key.
recpos find(const std::string& key) {
  std::array<u8, 60> rec{};
  recpos p = NIL;
  const auto k = make_key(key);
  btree_search(video_file(), p, rec, k.data());
  if (!is_nil(p)) {
    EXPECT_EQ(key_text(rec.data() + 8), key);
  }
  return p;
}

// Counts the reads made through the system call, per descriptor.
struct counting_io final : storage_io {
  std::map<int, int> reads;
  ssize_t pread(int fd, void* buf, std::size_t n, off_t pos) override {
    ++reads[fd];
    return storage_io::pread(fd, buf, n, pos);
  }
};

// With the lock a lookup reads the index (and the record) in place: a
// cold cache asks the system for no page.  Without it every lookup reads
// what the files hold now, through the system call.
TEST(IndexMap, ALookupWithTheLockReadsNoPageThroughTheSystem) {
  temp_dir dir;
  {
    open_file_set files;
    for (int i = 0; i < 200; ++i) add(i);
  }
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "with the lock" : "without the lock");
    counting_io io;
    file_set_options opt;
    opt.io = &io;
    opt.sync = false;
    opt.cache = locked;
    open_file_set files(opt);
    const int idx = shop_files().fd(VIDEO_IDX);
    io.reads.clear();
    for (int i = 0; i < 200; i += 7) EXPECT_FALSE(is_nil(find(key_name(i)))) << i;
    EXPECT_TRUE(is_nil(find("ABSENT")));
    if (locked) {
      EXPECT_EQ(io.reads[idx], 0);
    } else {
      EXPECT_GT(io.reads[idx], 0);
    }
  }
}

// Inside a step that has written the index, its nodes as the step left
// them are in our cache only: a lookup must see the step's keys, and once
// the step is given up, no longer see them.
TEST(IndexMap, ALookupInsideAStepSeesTheNodesTheStepWrote) {
  temp_dir dir;
  open_file_set files;
  for (int i = 0; i < 18; ++i) add(i * 2);  // the root leaf, full
  ASSERT_FALSE(is_nil(find(key_name(0))));  // the index mapped
  {
    step s(shop_files());
    add(1);  // splits the root: three nodes, all written by the step only
    add(3);
    EXPECT_FALSE(is_nil(find(key_name(1))));
    EXPECT_FALSE(is_nil(find(key_name(3))));
    EXPECT_FALSE(is_nil(find(key_name(34))));
    EXPECT_TRUE(is_nil(find(key_name(5))));
    // Given up: nothing of it reached the files.
  }
  EXPECT_TRUE(is_nil(find(key_name(1))));
  EXPECT_FALSE(is_nil(find(key_name(34))));
  {
    step s(shop_files());
    add(1);
    s.commit();
  }
  EXPECT_FALSE(is_nil(find(key_name(1))));
  // A removal inside a step: gone from the lookup before the step ends.
  {
    step s(shop_files());
    std::array<u8, 60> rec{};
    recpos p = NIL;
    btree_search(video_file(), p, rec, make_key(key_name(1)).data());
    ASSERT_FALSE(is_nil(p));
    btree_delete(video_file(), p, rec, make_key(key_name(1)).data());
    EXPECT_TRUE(is_nil(find(key_name(1))));
    s.commit();
  }
  EXPECT_TRUE(is_nil(find(key_name(1))));
  // A step that has written the record alone (the index as it was): the
  // lookup returns the record as the step left it.
  {
    step s(shop_files());
    const recpos p = find(key_name(34));
    ASSERT_FALSE(is_nil(p));
    const u8 mark = '#';
    shop_files().write(VIDEO_DAT, p + 40, &mark, 1);
    std::array<u8, 60> rec{};
    recpos at = NIL;
    btree_search(video_file(), at, rec, make_key(key_name(34)).data());
    EXPECT_EQ(at, p);
    EXPECT_EQ(rec[40], '#');
  }
  std::array<u8, 60> rec{};
  recpos at = NIL;
  btree_search(video_file(), at, rec, make_key(key_name(34)).data());
  EXPECT_NE(rec[40], '#') << "the step was given up";
}

// The index mapped while small, then grown by the program's own changes
// (within the room the mapping keeps) and by a change from outside far
// past it (a node 80 MiB into a sparse file): every key is found, and
// nothing is read past the file's end.
TEST(IndexMap, AnIndexGrownPastTheMappingIsMappedAgain) {
  temp_dir dir;
  open_file_set files;
  add(0);
  ASSERT_FALSE(is_nil(find(key_name(0))));  // mapped at one node
  for (int i = 1; i < 400; ++i) add(i);
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(is_nil(find(key_name(i)))) << i;
  EXPECT_GT(file_length("video.idx"), 20 * NODESIZE);
  // The leaf holding the last keys copied far out, and its parent's link
  // pointed there.
  const recpos far = 80 << 20;
  recpos parent = 0;
  int slot = 0;
  for (;;) {
    const auto b = read_index_node(parent);
    const node_ref n{b.data()};
    slot = n.count();
    const recpos child = n.child(slot);
    if (node_ref{read_index_node(child).data()}.is_leaf()) break;
    parent = child;
  }
  const recpos leaf = node_ref{read_index_node(parent).data()}.child(slot);
  const auto leaf_bytes = read_index_node(leaf);
  files_to_disk();
  const int fd = shop_files().fd(VIDEO_IDX);
  ASSERT_EQ(pwrite(fd, leaf_bytes.data(), NODESIZE, far), NODESIZE);
  u8 link[4];
  put_i32(link, far);
  ASSERT_EQ(pwrite(fd, link, 4, parent + 4 * slot), 4);
  shop_files().reload();
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(is_nil(find(key_name(i)))) << i;
  EXPECT_TRUE(is_nil(find(key_name(999))));
}

// Damage read through the mapping ends in the fault the cache's walk ends
// in, worded the same: each damaged index looked up with the lock (the
// mapping) and without it (the cache alone, read from the disk).
TEST(IndexMap, ADamagedNodeEndsInTheSameFaultThroughTheMapping) {
  struct row {
    const char* what;
    recpos at;
    std::vector<u8> bytes;
    const char* fault;
  };
  const std::vector<row> rows = {
      {"count 1000", 512 + COUNT_OFFSET, {0xE8, 0x03}, "node count out of range"},
      {"count -1", 512 + COUNT_OFFSET, {0xFF, 0xFF}, "node count out of range"},
      {"root count 19", COUNT_OFFSET, {19, 0}, "node count out of range"},
      {"child past the end", 0, {0x00, 0x10, 0x00, 0x00}, "Read Error"},
      {"child not a node", 0, {0x07, 0x02, 0x00, 0x00}, "node position is not a multiple of 512"},
      {"child the root", 0, {0, 0, 0, 0}, "index path deeper than 32 levels"},
      {"record not a record's start", 512 + 4 * 19 + 4, {67, 0, 0, 0}, "record link names a record outside the file"},
      {"record past the end", 512 + 4 * 19 + 4, {0x70, 0x17, 0, 0}, "Read Error"},
      {"record NIL", 512 + 4 * 19 + 4, {0xFF, 0xFF, 0xFF, 0xFF}, "index entry names no record"},
      {"record of another key", 512 + 4 * 19 + 4, {120, 0, 0, 0}, "record found through the index carries another key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    {
      open_file_set files;
      for (int i = 0; i < 19; ++i) add(i);  // a root and two leaves, K0001 in the left one
    }
    {
      const int fd = open("video.idx", O_RDWR | O_CLOEXEC);
      ASSERT_EQ(pwrite(fd, r.bytes.data(), r.bytes.size(), r.at), static_cast<ssize_t>(r.bytes.size()));
      close(fd);
    }
    std::string seen[2];
    for (const bool locked : {true, false}) {
      file_set_options opt;
      opt.cache = locked;
      open_file_set files(opt);
      seen[locked] = fatal_of([] { find(key_name(1)); });
      EXPECT_NE(seen[locked].find(r.fault), std::string::npos) << (locked ? "locked: " : "unlocked: ") << seen[locked];
    }
    EXPECT_EQ(seen[true], seen[false]);
  }
}

// The index cut short underneath while mapped (by a process that ignores
// the lock): the lookup's read there is a short read, "Read Error", not a
// SIGBUS that ends the program without restoring the terminal.
TEST(IndexMap, AnIndexCutShortUnderAMappedLookupIsAReadError) {
  temp_dir dir;
  {
    open_file_set files;
    for (int i = 0; i < 400; ++i) add(i);
  }
  open_file_set files;  // a cold cache: the lookups read through the mapping alone
  ASSERT_FALSE(is_nil(find(key_name(7))));
  ASSERT_EQ(truncate("video.idx", 0), 0);
  EXPECT_EQ(fatal_of([] { find(key_name(300)); }), "Read Error\n");
}

// Cuts the process short (as a kill would) at the first write of the
// index file: the change is whole in the journal, the files lack it.
struct cut_at_index final : storage_io {
  int index_fd = -1;
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos) override {
    if (fd == index_fd) throw 1;
    return storage_io::pwrite(fd, buf, n, pos);
  }
};

// A start after a kill between a change's journal flush and its writes to
// the files: the files (the index a node short) lack the change until the
// start makes it, and the program's mapping must show the files as made,
// never the state without the journal's change.  The first lookup comes
// after the start; the change grew the index past what it was.
TEST(IndexMap, AStartMakesTheJournalsChangeBeforeALookupReadsTheMapping) {
  temp_dir dir;
  {
    open_file_set files;
    for (int i = 0; i < 18; ++i) add(i * 2);  // one full leaf
  }
  const long before = file_length("video.idx");
  {
    cut_at_index io;
    file_set_options opt;
    opt.io = &io;
    opt.sync = false;
    open_file_set files(opt);
    ASSERT_FALSE(is_nil(find(key_name(34))));  // the index mapped
    io.index_fd = shop_files().fd(VIDEO_IDX);
    bool cut = false;
    try {
      step s(shop_files());
      add(1);  // splits the root
      s.commit();
    } catch (int) {
      cut = true;
    }
    ASSERT_TRUE(cut);
    ASSERT_EQ(file_length("video.idx"), before) << "the kill came before the index was written";
  }
  ASSERT_GT(file_length("videoshop.journal"), 0);
  open_file_set files;
  EXPECT_GT(file_length("video.idx"), before);
  EXPECT_FALSE(is_nil(find(key_name(1))));
  for (int i = 0; i < 18; ++i) EXPECT_FALSE(is_nil(find(key_name(i * 2)))) << i;
}

}  // namespace
