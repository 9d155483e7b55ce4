// The whole-shop checker: a clean shop checks clean with the right counts,
// and each kind of damage it knows is reported in words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "admin/view/cp437_utf8.h"
#include "admin/repair/index_builder.h"
#include "storage/check.h"
#include "storage/quoted_key.h"
#include "storage/record_cache.h"
#include "tests/support/shop_damage.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Members are built in order, the temporary directory and then the open file set, before SetUp
// builds the sample shop in it, so each test starts from the same files. check() opens fresh
// descriptors on every call, so a second call sees whatever bytes the files hold by then.
struct CheckTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override { build_sample_shop(); }
  // max_faults caps how many fault texts are kept in faults, while fault_count still counts every
  // fault found (two kept, three counted in the limit test below); the second option is left
  // empty.
  static check_result check(std::size_t max_faults = 100) { return check_shop(open_shop_fds(), {max_faults, {}}); }
};

// Joins each fault's description on its own indented line, so a failed expectation prints
// everything the checker found.
std::string listing(const check_result& r) {
  std::string s;
  for (const auto& f : r.faults) s += "  " + describe(f) + "\n";
  return s;
}

TEST_F(CheckTest, ACleanShopChecksCleanWithItsCounts) {
  const check_result r = check();
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.fault_count, 0u);
  const check_counts& c = r.counts;
  // These numbers are those of the shop that build_sample_shop makes. free_videos equals the three
  // freed video records that the limit test later cuts off their list.
  EXPECT_EQ(c.videos, 37);
  EXPECT_EQ(c.customers, 2);
  EXPECT_EQ(c.transactions, 6);
  EXPECT_EQ(c.left_behind, 1) << "CAROL's transaction stays behind, counted, not damage";
  EXPECT_EQ(c.free_videos, 3);
  EXPECT_EQ(c.free_customers, 1);
  EXPECT_EQ(c.free_transactions, 0);
  // A height of 2 is a root with leaves under it, as the unreadable-node test relies on; 1 is a
  // root alone.
  EXPECT_EQ(c.video_index_height, 2);
  EXPECT_EQ(c.customer_index_height, 1);
  EXPECT_EQ(c.duplicate_videos, 0);
}

// No sample shop is built here, so the checker runs on what opening the file set leaves in an
// empty directory. It must be clean, with no records and a video index of height 0.
TEST(CheckEmptyShop, SixEmptyFilesAndAllNilControlFile) {
  temp_dir dir;
  open_file_set files;
  const check_result r = check_shop(open_shop_fds());
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.counts.videos + r.counts.customers + r.counts.transactions, 0);
  EXPECT_EQ(r.counts.video_index_height, 0);
}

// Each case damages the shop, must be reported, must be reported the same way on a second check,
// and is undone before the next case.
TEST_F(CheckTest, EachKindOfDamageIsReported) {
  const std::vector<damage_case> cases = sample_shop_damage();
  // The clean bytes are taken once, before any case, so every restore returns to the same starting
  // point.
  const auto before = shop_bytes(dir.path());
  for (const auto& c : cases) {
    c.apply();
    const check_result r = check();
    EXPECT_FALSE(r.clean()) << c.what;
    bool found = false;
    // A case passes if its expected words appear inside any fault's description, not only as a
    // whole description.
    for (const auto& f : r.faults) found = found || describe(f).find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": expected '" << c.expect << "' among\n" << listing(r);
    // A second check of the same damaged files must give equal faults in the same order, so the
    // checker's output depends only on the files.
    EXPECT_EQ(check().faults, r.faults) << c.what << ": the same faults in the same order";
    restore_shop(dir.path(), before);  // for the next case
    // ASSERT stops the loop, because a restore that failed would leave two damages for every later
    // case.
    ASSERT_TRUE(check().clean()) << "restored after " << c.what;
  }
}

// "FILM 00" differs only in letter case from an indexed key, and keys are matched without regard
// to case (see the case-only title change in the large test), so it counts as a duplicate and not
// as damage.
TEST_F(CheckTest, ADuplicateKeptOutOfTheIndexIsCountedAndAStrayRecordIsNot) {
  append_unindexed_video("FILM 00");
  check_result r = check();
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.counts.duplicate_videos, 1);
  append_unindexed_video("Nowhere");  // takes freed record 360 (420 went to the first)
  r = check();
  // ASSERT so that faults[0] is read only when exactly one fault exists.
  ASSERT_EQ(r.fault_count, 1u) << listing(r);
  EXPECT_EQ(describe(r.faults[0]), "video.dat: record 360: key 'Nowhere' is not in video.idx");
}

TEST_F(CheckTest, FaultTextsStopAtTheLimitButAllAreCounted) {
  patch_i32("misc.dat", VIDEO_HEADER, NIL);  // three freed records on no list
  // With a limit of 2, only two texts are kept for the three unlinked records, yet all three are
  // counted.
  const check_result r = check(2);
  EXPECT_EQ(r.faults.size(), 2u);
  EXPECT_EQ(r.fault_count, 3u);
}

TEST_F(CheckTest, AReadErrorIsReportedNotFatal) {
  shop_fds fds = open_shop_fds();
  // A descriptor opened write-only makes every read of video.dat fail, which must become a fault
  // and set io_error rather than end the check.
  const int write_only = open("video.dat", O_WRONLY);
  ASSERT_GE(write_only, 0);
  fds[VIDEO_DAT] = write_only;
  const check_result r = check_shop(fds);
  // The descriptor is closed only after check_shop returns, since the checker reads through it.
  close(write_only);
  EXPECT_TRUE(r.io_error);
  EXPECT_FALSE(r.clean());
  ASSERT_FALSE(r.faults.empty());
  // The read failure is expected as the last fault, after whatever was found before it.
  EXPECT_NE(describe(r.faults.back()).find("video.dat: read failed"), std::string::npos) << listing(r);
}

// Reads that touch one span of one file fail, as a bad sector's would.
struct failing_span_io : storage_io {
  int fd;
  off_t from, to;
  failing_span_io(int f, off_t a, off_t b) : fd(f), from(a), to(b) {}
  ssize_t pread(int f, void* buf, std::size_t n, off_t pos) override {
    // Half-open overlap test: with from 100 and to 200, a 60-byte read at 50 covers 50..109 and
    // fails, while any read starting at 200 goes through.
    if (f == fd && pos < to && pos + static_cast<off_t>(n) > from) {
      // EIO is what makes the fault text end in "Input/output error".
      errno = EIO;
      return -1;
    }
    // Reads of other descriptors, or outside the span, go to the real storage_io.
    return storage_io::pread(f, buf, n, pos);
  }
};

// Index nodes are read many at a time; when such a read fails, the node
// that cannot be read is named, and the nodes beside it are still read.
TEST_F(CheckTest, AnIndexNodeThatCannotBeReadIsNamedAndItsNeighboursAreRead) {
  const shop_fds fds = open_shop_fds();
  std::array<u8, NODESIZE> root;
  // The root node sits at offset 0 of video.idx.
  ASSERT_TRUE(read_full(fds[VIDEO_IDX], root.data(), root.size(), 0));
  const recpos leaf = node_ref{root.data()}.child(1);
  // A positive position makes sure the node made to fail is a leaf and not the root at 0.
  ASSERT_GT(leaf, 0);
  // Exactly one node's bytes fail, so a batched read that covers it fails as a whole.
  failing_span_io io(fds[VIDEO_IDX], leaf, leaf + NODESIZE);
  check_options o;
  o.io = &io;
  const check_result r = check_shop(fds, o);
  EXPECT_TRUE(r.io_error);
  std::vector<std::string> unreadable;
  for (const fault& f : r.faults)
    if (f.kind == fault_kind::unreadable) unreadable.push_back(describe(f));
  // Exactly one unreadable fault, naming that leaf's position, shows that the failed batch was
  // narrowed down to the single bad node.
  EXPECT_EQ(unreadable,
            std::vector<std::string>{"video.idx: node " + std::to_string(leaf) + ": read failed: Input/output error"})
      << listing(r);
  // The height still comes out as 2, so the other nodes of the failed batch were read on their
  // own.
  EXPECT_EQ(r.counts.video_index_height, 2) << "the root and the other leaves were read";
}

TEST_F(CheckTest, ProgressReachesTheEndOfEachDataFile) {
  std::vector<std::string> done;
  check_options o;
  // The callback receives the stage name with its position and total; only calls that reach the
  // total are kept.
  o.progress = [&](const char* stage, std::uint64_t at, std::uint64_t total) {
    if (at == total) done.push_back(stage);
  };
  EXPECT_TRUE(check_shop(open_shop_fds(), o).clean());
  // Each data file reaches its end exactly once, in this order, and no other stage reaches its
  // total.
  EXPECT_EQ(done, (std::vector<std::string>{"transaction.dat", "customer.dat", "video.dat"}));
}

// Keys naming one record are counted, whatever their order in the tree.
TEST_F(CheckTest, EveryKeyNamingARecordIsCounted) {
  const recpos leaf = get_i32(file_bytes("video.idx").data());  // its keys: Film 00, 01, 02, 03, 04, 08
  const std::pair<const char*, recpos> entries[] = {{"Film 03", 180}, {"FILM 03", 180}, {"film 03", 180},
                                                    {"Film 02", 120}, {"FILM 02", 120}, {"film 02", 120}};
  // Overwrites the leaf's first six keys and their record positions, so three case variants name
  // record 180 and three name record 120.
  for (int i = 0; i < 6; ++i) {
    const auto key = text20(entries[i].first);
    // Key slots are 20 bytes each from leaf + 148, and record positions 4 bytes each from leaf +
    // 76. For i = 2 the key goes to leaf + 188 and the position to leaf + 84.
    patch_file("video.idx", leaf + 148 + 20 * i, std::vector<u8>(key.begin(), key.end()));
    patch_i32("video.idx", leaf + 76 + 4 * i, entries[i].second);
  }
  const check_result r = check();
  std::vector<std::string> twice;
  for (const fault& f : r.faults)
    if (f.kind == fault_kind::named_twice) twice.push_back(describe(f));
  // Record 120 is listed before 180, even though 180's keys come first in the leaf, and each
  // record is reported once however many keys name it.
  EXPECT_EQ(twice, (std::vector<std::string>{"video.dat: record 120: named by 3 index keys",
                                             "video.dat: record 180: named by 3 index keys"}))
      << listing(r);
}

// A rental charge of a live video must be a finite number: the form's
// field shows and takes only digits and a point.  Negative numbers are
// not damage (the form keeps a negative charge it finds), nor are the
// stale bytes of a freed record.
TEST_F(CheckTest, ARentalChargeThatIsNoFiniteNumberIsAFault) {
  // Encodes a double with put_f64, the same encoder the shop's records are written with.
  const auto bytes_of = [](double d) {
    std::vector<u8> b(8);
    put_f64(b.data(), d);
    return b;
  };
  struct charge_case {
    const char* what;
    std::vector<u8> bytes;
    const char* fault;  // null: none
  };
  // Each row gives the eight bytes placed in record 120's charge, and the one fault text expected,
  // or null when the files must check clean.
  const charge_case cases[] = {
      {"NaN", std::vector<u8>(8, 0xFF), "video.dat: record 120: rental charge NaN is not a finite number"},
      {"+infinity",
       {0, 0, 0, 0, 0, 0, 0xF0, 0x7F},
       "video.dat: record 120: rental charge +infinity is not a finite number"},
      {"-infinity",
       {0, 0, 0, 0, 0, 0, 0xF0, 0xFF},
       "video.dat: record 120: rental charge -infinity is not a finite number"},
      {"a negative charge", bytes_of(-2.5), nullptr},
      {"the largest double", bytes_of(std::numeric_limits<double>::max()), nullptr},
      {"a subnormal", bytes_of(std::numeric_limits<double>::denorm_min()), nullptr},
  };
  const auto before = shop_bytes(dir.path());
  for (const charge_case& c : cases) {
    patch_file("video.dat", 120 + V_RENTAL_CHARGE, c.bytes);
    // The freed record 360 is given the same eight bytes in every round, so each round also shows
    // that a freed record's charge is not checked.
    patch_file("video.dat", 360 + V_RENTAL_CHARGE, std::vector<u8>(8, 0xFF));  // a freed record's
    const check_result r = check();
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.clean()) << c.what << "\n" << listing(r);
    } else {
      // ASSERT so that faults[0] exists before it is compared.
      ASSERT_EQ(r.fault_count, 1u) << c.what << "\n" << listing(r);
      EXPECT_EQ(describe(r.faults[0]), c.fault);
    }
    // Undoes both patches, so each row starts from the clean shop.
    restore_shop(dir.path(), before);
  }
}

// A file larger than the pages the checker holds at once is read through
// them in any order: every record's bytes come back as they are, a walk in
// file order reads each page once, and a file that fits is read once.
TEST(RecordCache, RecordsComeBackWhateverTheOrderAndTheSpace) {
  temp_dir dir;
  constexpr int count = 5000;
  std::vector<u8> file(static_cast<std::size_t>(count) * VIDEO_LEN);
  for (int i = 0; i < count; ++i)
    for (int b = 0; b < VIDEO_LEN; ++b) file[static_cast<std::size_t>(i * VIDEO_LEN + b)] = static_cast<u8>(i * 7 + b);
  // The single image goes to the first file name, transaction.dat, which is then opened by that
  // name.
  restore_shop(dir.path(), {file});  // as transaction.dat
  const int fd = open(FILE_NAMES[TRANSACTION_DAT], O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  std::vector<int> shuffled = order;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<int> backwards(order.rbegin(), order.rend());
  // (5000 + 63) / 64 = 79 pages, the last only partly filled.
  const std::size_t pages = (count + 63) / 64;  // 64 records of 60 bytes to a page
  // Frames of 1, 8 and 40 pages are smaller than the file; 79 pages hold all of it.
  for (const std::size_t frame_pages : {std::size_t{1}, std::size_t{8}, std::size_t{40}, pages}) {
    std::vector<u8> frames(frame_pages * 64 * VIDEO_LEN);
    int failures = 0;
    // The callback counts read failures; this file can be read throughout, so none are expected.
    record_cache cache(fd, VIDEO_LEN, count, frames, real_io(), [&](recpos) { ++failures; });
    // The forward walk comes last a second time, so page reads can be compared once the frames are
    // already full.
    for (const auto* walk : {&order, &shuffled, &backwards, &order}) {
      const std::uint64_t read_before = cache.pages_read();
      for (const int i : *walk) {
        const u8* r = cache.at(static_cast<std::size_t>(i));
        ASSERT_TRUE(std::equal(r, r + VIDEO_LEN, file.begin() + i * VIDEO_LEN))
            << frame_pages << " pages, record " << i;
      }
      // The first forward walk, from an empty cache, must read each of the 79 pages once, whatever
      // the frame size.
      if (walk == &order && read_before == 0) {
        EXPECT_EQ(cache.pages_read(), pages) << frame_pages;
      } else if (walk == &order && frame_pages == pages) {
        EXPECT_EQ(cache.pages_read(), read_before) << "a file that fits is read once";
      }
    }
    EXPECT_EQ(failures, 0);
  }
  close(fd);
  const int write_only = open(FILE_NAMES[TRANSACTION_DAT], O_WRONLY);
  std::vector<u8> frames(8 * 64 * VIDEO_LEN);
  std::vector<recpos> failed;
  // Every read through a write-only descriptor fails.
  record_cache cache(write_only, VIDEO_LEN, count, frames, real_io(), [&](recpos first) { failed.push_back(first); });
  // Record 70 is on the second page (70 / 64 = 1), and its unreadable bytes give NIL links instead
  // of stray positions.
  EXPECT_EQ(get_i32(cache.at(70) + L_NEXT), NIL) << "what cannot be read reads as NIL links";
  // The failure is reported once, with the page's first byte, 64 * 60 = 3840.
  EXPECT_EQ(failed, std::vector<recpos>{64 * VIDEO_LEN});
  close(write_only);
}

// A shop several times larger than the pages the checker holds, its
// chains and keys in no order of the files: clean, then each damage found
// with its words.
struct LargeShopTest : testing::Test {
  static constexpr int videos = 90000, customers = 1000, transactions = 100000;
  temp_dir dir;
  open_file_set files;
  shop_image clean;
  // video_at[i] is the file position of the video titled i, and transaction_at[j] is the position
  // of step j.
  std::vector<recpos> video_at, transaction_at;  // a key's (a step's) record

  void SetUp() override {
    std::mt19937 random(11);
    // Returns the positions i * len of n records in a random order; the fixed seed builds the same
    // shop in every run.
    const auto shuffled = [&](int n, int len) {
      std::vector<recpos> p(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = i * len;
      std::shuffle(p.begin(), p.end(), random);
      return p;
    };
    // Links chain's records both ways in the given order and points the header's first and last at
    // its ends. The chain must not be empty, since front() and back() are read.
    const auto link_chain = [](std::vector<u8>& f, const std::vector<recpos>& chain, std::vector<u8>& misc,
                               int header) {
      for (std::size_t i = 0; i < chain.size(); ++i) {
        put_i32(f.data() + chain[i] + L_NEXT, i + 1 < chain.size() ? chain[i + 1] : NIL);
        put_i32(f.data() + chain[i] + L_PREV, i > 0 ? chain[i - 1] : NIL);
      }
      put_i32(misc.data() + header + H_FIRST, chain.front());
      put_i32(misc.data() + header + H_LAST, chain.back());
    };
    // The control file starts as all 0xFF bytes; only the three headers are then written into it.
    clean[MISC_DAT].assign(MISC_SIZE, 0xFF);
    clean[VIDEO_DAT].assign(std::size_t{videos} * VIDEO_LEN, 0);
    clean[CUSTOMER_DAT].assign(std::size_t{customers} * CUSTOMER_LEN, 0);
    clean[TRANSACTION_DAT].assign(std::size_t{transactions} * TRANSACTION_LEN, 0);
    char name[24];
    // Titles are placed at shuffled positions, while the video chain below uses a second shuffle,
    // so key order, chain order and file order all differ.
    video_at = shuffled(videos, VIDEO_LEN);
    std::vector<index_entry> video_keys;
    for (int i = 0; i < videos; ++i) {
      std::snprintf(name, sizeof name, "Title %06d", i);
      u8* v = clean[VIDEO_DAT].data() + video_at[static_cast<std::size_t>(i)];
      std::copy_n(text20(name).begin(), KEY_LEN, v + V_TITLE);
      // A finite charge, so the clean shop raises no charge fault.
      put_f64(v + V_RENTAL_CHARGE, 2.5);
      video_keys.push_back({text20(name), video_at[static_cast<std::size_t>(i)]});
    }
    link_chain(clean[VIDEO_DAT], shuffled(videos, VIDEO_LEN), clean[MISC_DAT], VIDEO_HEADER);
    clean[VIDEO_IDX] = build_index(video_keys);
    std::vector<index_entry> customer_keys;
    std::vector<recpos> in_order;
    for (int i = 0; i < customers; ++i) {
      std::snprintf(name, sizeof name, "ACCOUNT %04d", i);
      // Customers lie in file order, with their chain in the same order.
      std::copy_n(text20(name).begin(), KEY_LEN, clean[CUSTOMER_DAT].data() + i * CUSTOMER_LEN + C_ACCOUNT_NAME);
      customer_keys.push_back({text20(name), i * CUSTOMER_LEN});
      in_order.push_back(i * CUSTOMER_LEN);
    }
    link_chain(clean[CUSTOMER_DAT], in_order, clean[MISC_DAT], CUSTOMER_HEADER);
    clean[CUSTOMER_IDX] = build_index(customer_keys);
    // Step j belongs to customer j % customers; each customer's steps are
    // its chain in step order.
    transaction_at = shuffled(transactions, TRANSACTION_LEN);
    // Step j links to steps j ± 1000 of the same customer. Step 54321 belongs to customer 321,
    // follows step 53321 and precedes step 55321.
    for (int j = 0; j < transactions; ++j) {
      const recpos t = transaction_at[static_cast<std::size_t>(j)];
      const int c = j % customers;
      u8* r = clean[TRANSACTION_DAT].data() + t;
      put_i32(r + T_OWNER, c * CUSTOMER_LEN);
      put_i32(r + T_CHAIN_NEXT,
              j + customers < transactions ? transaction_at[static_cast<std::size_t>(j + customers)] : NIL);
      put_i32(r + T_CHAIN_PREV, j >= customers ? transaction_at[static_cast<std::size_t>(j - customers)] : NIL);
      u8* owner = clean[CUSTOMER_DAT].data() + c * CUSTOMER_LEN;
      // The first step of customer c is step c; the last is rewritten on each pass and ends as
      // step 99000 + c.
      if (j < customers) put_i32(owner + C_FIRST_TRANSACTION, t);
      put_i32(owner + C_LAST_TRANSACTION, t);
    }
    // The file-wide transaction chain takes a third random order, independent of the owner chains.
    link_chain(clean[TRANSACTION_DAT], shuffled(transactions, TRANSACTION_LEN), clean[MISC_DAT], TRANSACTION_HEADER);
    // Writes the image into the directory, and each case below restores it.
    restore_shop(dir.path(), clean);
  }
};

TEST_F(LargeShopTest, ChecksCleanAndFindsEachDamage) {
  const check_result r = check_shop(open_shop_fds());
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.counts.videos, videos);
  EXPECT_EQ(r.counts.customers, customers);
  EXPECT_EQ(r.counts.transactions, transactions);
  EXPECT_EQ(r.counts.left_behind, 0);

  const recpos v = video_at[77777], t = transaction_at[54321];
  const std::string at_v = std::to_string(v), at_t = std::to_string(t);
  // Two videos, the later on the chain earlier in the file.
  std::vector<recpos> chain;
  // Follows the clean image's video chain from the header's first record, collecting positions in
  // chain order.
  for (recpos p = get_i32(clean[MISC_DAT].data() + VIDEO_HEADER + H_FIRST); !is_nil(p);
       p = get_i32(clean[VIDEO_DAT].data() + p + L_NEXT))
    chain.push_back(p);
  // Searches from the 60000th chain entry for a record lying earlier in the file than the 1000th,
  // so b is later on the chain but earlier in the file.
  std::size_t later = 60000;
  while (chain[later] > chain[1000]) ++later;
  const recpos a = chain[1000], b = chain[later];
  struct large_case {
    const char* what;
    std::function<void()> apply;
    std::vector<std::string> faults;
  };
  const large_case cases[] = {
      {"a video's prev",
       [&] { patch_i32("video.dat", v + L_PREV, 0); },
       {"video.dat: record " + at_v + ": prev is 0, the record before it is " +
        std::to_string(get_i32(clean[VIDEO_DAT].data() + v + L_PREV))}},
      {"two videos' prev, in the chain's order",
       [&] {
         // b is patched before a, yet the faults are expected for a first, so they come in chain
         // order, not in the order written or in file order.
         patch_i32("video.dat", b + L_PREV, 0);
         patch_i32("video.dat", a + L_PREV, NIL);
       },
       {"video.dat: record " + std::to_string(a) + ": prev is -1, the record before it is " +
            std::to_string(chain[999]),
        "video.dat: record " + std::to_string(b) + ": prev is 0, the record before it is " +
            std::to_string(chain[later - 1])}},
      {"a video's title in other letters' case", [&] { patch_file("video.dat", v + V_TITLE, {'t'}); }, {}},
      {"a video's title changed",
       [&] { patch_file("video.dat", v + V_TITLE + 19, {'x'}); },
       {"key 'Title 077777' names record " + at_v + ", whose key is 'Title 077777       x'",
        "video.dat: record " + at_v + ": key 'Title 077777       x' is not in video.idx"}},
      {"a transaction's owner",
       [&] { patch_i32("transaction.dat", t + T_OWNER, 0); },
       {"transaction.dat: record " + at_t + ": owner is 0, it is on the chain of customer " +
        std::to_string(54321 % customers * CUSTOMER_LEN)}},
      {"a charge",
       [&] { patch_file("video.dat", v + V_RENTAL_CHARGE, std::vector<u8>(8, 0xFF)); },
       {"video.dat: record " + at_v + ": rental charge NaN is not a finite number"}},
  };
  // Each case must give exactly its listed faults, in that order, each found as a substring, and
  // the clean image is restored afterwards.
  for (const large_case& c : cases) {
    c.apply();
    const check_result d = check_shop(open_shop_fds());
    ASSERT_EQ(d.faults.size(), c.faults.size()) << c.what << "\n" << listing(d);
    for (std::size_t i = 0; i < c.faults.size(); ++i)
      EXPECT_NE(describe(d.faults[i]).find(c.faults[i]), std::string::npos) << c.what << "\n" << listing(d);
    restore_shop(dir.path(), clean);
  }
}

// Keys in messages: the checker's plain form and the data tools' form
// differ only in the upper half, which the tools show as the screens do.
// A quote, backslash or control code inside a key can neither end the
// quotes early nor reach the terminal.
TEST(QuotedKey, PlainAndAsTheScreensShowIt) {
  struct key_case {
    std::vector<u8> key;
    const char* plain;
    const char* shown;
  };
  // Builds key bytes from a string without a terminating NUL.
  const auto bytes = [](std::string_view s) { return std::vector<u8>(s.begin(), s.end()); };
  // Trailing spaces are dropped but leading ones kept; an all-space key becomes ''. A quote or
  // backslash becomes \x27 or \x5c, and control codes become lowercase \xNN. Upper-half bytes are
  // escaped in the plain form but become UTF-8 in the shown form. The last row keeps an inner NUL
  // while trimming the trailing space.
  const std::vector<key_case> cases = {
      {bytes("Title 1   "), "'Title 1'", "'Title 1'"},
      {bytes("   "), "''", "''"},
      {bytes(" lead"), "' lead'", "' lead'"},
      {bytes("it's\\"), "'it\\x27s\\x5c'", "'it\\x27s\\x5c'"},
      {{'a', 0x00, 0x1B, 0x7F, 'b'}, "'a\\x00\\x1b\\x7fb'", "'a\\x00\\x1b\\x7fb'"},
      {{'A', 'm', 0x82, 'l', 'i', 'e', ' '}, "'Am\\x82lie'", "'Am\xC3\xA9lie'"},
      {{0xFF, 0x80}, "'\\xff\\x80'", "'\xC2\xA0\xC3\x87'"},
      {{'x', 0x00, ' '}, "'x\\x00'", "'x\\x00'"},
  };
  for (const key_case& c : cases) {
    EXPECT_EQ(quoted_key(c.key), c.plain);
    EXPECT_EQ(key_for_message(c.key), c.shown);
  }
  // Every byte outside printable ASCII is escaped in the plain form, and
  // only the upper half differs in the shown one.
  for (int b = 0; b < 256; ++b) {
    const std::vector<u8> k = {static_cast<u8>(b), 'z'};
    const bool plain_as_is = b >= 0x20 && b < 0x7F && b != '\'' && b != '\\';
    // As-is gives quote, byte, 'z', quote (4 characters); escaped gives quote, four for \xNN, 'z',
    // quote (7). For 0x41 that is 'Az'; for 0x27 it is '\x27z'.
    EXPECT_EQ(quoted_key(k).size(), plain_as_is ? 4U : 7U) << b;
    if (b < 0x80) {
      // Below 0x80 the shown form must equal the plain one.
      EXPECT_EQ(key_for_message(k), quoted_key(k)) << b;
    }
  }
}

}  // namespace
