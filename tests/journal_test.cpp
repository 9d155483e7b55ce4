// The journal's format and what start-up does with a journal it finds.
#include <gtest/gtest.h>

#include <unistd.h>

#include "storage/journal.h"
#include "tests/support/fatal_of.h"
#include "tests/support/fault_io.h"
#include "tests/support/index_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<journal_entry> sample_entries() {
  return {{4, 0, std::vector<u8>(512, 0xAB)}, {3, 60, {1, 2, 3, 4}}, {5, 28, std::vector<u8>(12, 0xFF)}};
}

TEST(JournalFormat, RoundTripKeepsEveryWriteInOrder) {
  const auto image = encode_journal(sample_entries(), 77);
  const decoded_journal d = decode_journal(image, FILE_COUNT);
  ASSERT_EQ(d.state, journal_state::committed);
  ASSERT_EQ(d.entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d.entries[i].file, sample_entries()[i].file);
    EXPECT_EQ(d.entries[i].pos, sample_entries()[i].pos);
    EXPECT_EQ(d.entries[i].bytes, sample_entries()[i].bytes);
  }
  EXPECT_EQ(decode_journal({}, FILE_COUNT).state, journal_state::empty);
}

// A journal left by a run before a change to the checksum code must still
// read as whole: the sums are CRC-32 as zlib computes it, at every length
// and alignment the word-at-a-time loop and its tail divide differently.
TEST(JournalFormat, ChecksumIsStandardCrc32AtEveryLengthAndAlignment) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const u8*>(check.data()), check.size())), 0xCBF43926u);
  std::vector<u8> bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 37 + 11);
  auto bitwise = [](std::span<const u8> b) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (u8 x : b) {
      c ^= x;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  for (std::size_t from = 0; from < 8; ++from)
    for (std::size_t n = 0; from + n <= bytes.size(); ++n) {
      const std::span<const u8> part(bytes.data() + from, n);
      ASSERT_EQ(crc32(part), bitwise(part)) << "from " << from << ", " << n << " bytes";
    }
  // Continued from an earlier sum, as the entries' sums start from the salt's.
  const std::span<const u8> all(bytes);
  EXPECT_EQ(crc32(all.subspan(13), crc32(all.first(13))), crc32(all));
}

// An entry's length is bounded on reading, so a longer write must be
// encoded as pieces the reader accepts, which together put every byte in
// its place.
TEST(JournalFormat, AWriteLongerThanAnEntryIsKeptInPiecesThatReadBackWhole) {
  std::vector<u8> big((5u << 19) + 123);  // 2.5 MiB and a little
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7 + i / 4096);
  const std::vector<journal_entry> entries = {{3, 600, big}, {5, 28, {9, 9, 9, 9}}};
  const decoded_journal d = decode_journal(encode_journal(entries, 5), FILE_COUNT);
  ASSERT_EQ(d.state, journal_state::committed);
  ASSERT_GT(d.entries.size(), 2u);
  std::vector<u8> put_back(big.size());
  for (const journal_entry& e : d.entries) {
    if (e.file == 5) continue;
    ASSERT_EQ(e.file, 3);
    ASSERT_GE(e.pos, 600);
    ASSERT_LE(static_cast<std::size_t>(e.pos - 600) + e.bytes.size(), big.size());
    std::copy(e.bytes.begin(), e.bytes.end(), put_back.begin() + (e.pos - 600));
  }
  EXPECT_EQ(put_back, big);
  EXPECT_EQ(d.entries.back().bytes, (std::vector<u8>{9, 9, 9, 9}));
}

TEST(JournalFormat, AJournalCutShortAnywhereIsTorn) {
  const auto image = encode_journal(sample_entries(), 5);
  for (std::size_t n = 1; n < image.size(); ++n)
    ASSERT_EQ(decode_journal(std::span(image).first(n), FILE_COUNT).state, journal_state::torn) << n << " bytes";
}

TEST(JournalFormat, AFlippedByteIsNeverApplied) {
  const auto image = encode_journal(sample_entries(), 9);
  for (std::size_t i = 0; i < image.size(); ++i) {
    for (u8 bit : {u8{0x01}, u8{0x80}}) {
      auto bad = image;
      bad[i] ^= bit;
      const journal_state s = decode_journal(bad, FILE_COUNT).state;
      ASSERT_NE(s, journal_state::committed) << "byte " << i;
      // Only the commit mark's own magic, once spoilt, reads as never written.
      if (i < image.size() - 20 || i >= image.size() - 12) {
        ASSERT_EQ(s, journal_state::damaged) << "byte " << i;
      }
    }
  }
}

TEST(JournalFormat, WhatIsLeftOfALongerEarlierJournalIsIgnored) {
  auto image = encode_journal(sample_entries(), 1);
  const std::vector<journal_entry> one = {{3, 0, {9, 9}}};
  const auto shorter = encode_journal(one, 2);
  std::copy(shorter.begin(), shorter.end(), image.begin());
  const decoded_journal d = decode_journal(image, FILE_COUNT);
  ASSERT_EQ(d.state, journal_state::committed);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].bytes, (std::vector<u8>{9, 9}));
}

TEST(JournalFormat, EntriesNamingNoFileOrAnImpossiblePlaceAreDamage) {
  for (const journal_entry& e : {journal_entry{6, 0, {1}}, journal_entry{0, -4, {1}}, journal_entry{0, 0x7FFFFFFF, {1, 2}}})
    EXPECT_EQ(decode_journal(encode_journal(std::vector<journal_entry>{e}, 3), FILE_COUNT).state, journal_state::damaged)
        << e.file << " " << e.pos;
}

// A directory with two videos, and the journal of adding a third that
// stopped right after the journal was made durable: the files are as
// before, the journal holds the whole change.
struct JournalRecoveryTest : testing::Test {
  temp_dir dir;
  const std::vector<std::string> shop = {"transaction.dat", "customer.dat", "customer.idx",
                                         "video.dat",       "video.idx",    "misc.dat"};
  dir_image before, after;
  std::vector<u8> journal;

  static void add(const char* title) {
    const auto k = make_key(title);
    step s(shop_files());
    ASSERT_EQ(index_insert(video_file(), next_video_position(), k.data()), 0);
    store_video_record(k);
    s.commit();
  }

  void SetUp() override {
    {
      open_file_set files;
      add("ALIEN");
      add("BRAZIL");
    }
    before = read_dir_image(shop);
    {
      fault_io io;
      io.how = fault_io::mode::cut;
      io.at = 3;  // the journal's write, its sync, then the first write to a file
      file_set_options opt;
      opt.io = &io;
      open_file_set files(opt);
      EXPECT_THROW(add("COBRA"), power_cut);
    }
    journal = read_file(JOURNAL_NAME);
    EXPECT_EQ(read_dir_image(shop), before);
    {
      open_file_set files;  // finishes the change
    }
    after = read_dir_image(shop);
    EXPECT_NE(after, before);
  }
  void restart_with(const dir_image& files, const std::vector<u8>& j) {
    write_dir_image(files);
    write_file(JOURNAL_NAME, j);
  }
};

TEST_F(JournalRecoveryTest, ACommittedJournalIsAppliedWholeAndCleared) {
  EXPECT_EQ(file_length(JOURNAL_NAME), 0);
  open_file_set files;
  std::array<u8, 60> rec{};
  recpos p = NIL;
  btree_search(video_file(), p, rec, make_key("cobra").data());
  EXPECT_EQ(p, 120);
}

TEST_F(JournalRecoveryTest, AJournalOfAChangeAlreadyMadeChangesNothing) {
  restart_with(after, journal);
  { open_file_set files; }
  EXPECT_EQ(read_dir_image(shop), after);
  EXPECT_EQ(file_length(JOURNAL_NAME), 0);
}

TEST_F(JournalRecoveryTest, ATornJournalIsDroppedAndTheFilesStayAsBefore) {
  for (std::size_t n : {std::size_t{1}, std::size_t{19}, std::size_t{20}, journal.size() / 2, journal.size() - 1}) {
    restart_with(before, std::vector<u8>(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(n)));
    { open_file_set files; }
    EXPECT_EQ(read_dir_image(shop), before) << n;
    EXPECT_EQ(file_length(JOURNAL_NAME), 0) << n;
  }
}

TEST_F(JournalRecoveryTest, ADamagedJournalIsRefusedAndEverythingKept) {
  auto bad = journal;
  bad[bad.size() / 2] ^= 0x10;
  restart_with(before, bad);
  EXPECT_NE(fatal_of([] { open_file_set files; }).find("videoshop.journal is damaged"), std::string::npos);
  EXPECT_EQ(read_dir_image(shop), before);
  EXPECT_EQ(read_file(JOURNAL_NAME), bad);
}

}  // namespace
