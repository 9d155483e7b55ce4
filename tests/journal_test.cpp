// The write-ahead log's format, and what start-up does with a log it finds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "storage/log/change_encoder.h"
#include "storage/disk/crc32.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_overlay.h"
#include "storage/log/log_fit.h"
#include "tests/support/fatal_of.h"
#include "tests/support/fault_io.h"
#include "tests/support/log_image.h"
#include "tests/support/index_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using change = std::vector<journal_entry>;

std::vector<change> sample_changes() {
  return {{{4, 0, std::vector<u8>(512, 0xAB)}, {3, 60, {1, 2, 3, 4}}, {5, 28, std::vector<u8>(12, 0x11)}},
          {{3, 120, std::vector<u8>(60, 0x22)}, {5, 32, {0, 1, 0, 0}}},
          {{4, 512, std::vector<u8>(700, 0x33)}, {5, 36, {7, 7, 7, 7}}}};
}

// The six files before the sample changes.
log_files sample_files() {
  log_files f;
  f[3].assign(60, 0x01);
  f[4].assign(512, 0x02);
  f[5].assign(44, 0xFF);
  return f;
}

// The files as writes leave them (those to encode, or a decoded log's).
template <class Writes>
log_files applied(log_files files, const Writes& writes) {
  for (const auto& e : writes) {
    auto& f = files[static_cast<std::size_t>(e.file)];
    if (f.size() < e.pos + e.bytes.size()) f.resize(e.pos + e.bytes.size());
    std::copy(e.bytes.begin(), e.bytes.end(), f.begin() + e.pos);
  }
  return files;
}

// Where each change of an image made by encode_log starts, and its end.
std::vector<std::size_t> change_starts(const std::vector<u8>& image) {
  std::vector<std::size_t> at = {log_format::LOG_HEADER_SIZE};
  while (at.back() < image.size())
    at.push_back(at.back() + static_cast<std::size_t>(get_i32(image.data() + at.back() + 12)));
  return at;
}

change all_entries(const std::vector<change>& changes, std::size_t n) {
  change out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), changes[i].begin(), changes[i].end());
  return out;
}

// A change is kept as the whole pages it wrote, each with the checksum of
// what it held before: laid over the files in order, they leave the bytes
// the writes left.
TEST(LogFormat, RoundTripKeepsEveryChangeAsItsPagesInOrder) {
  const auto image = encode_log(77, sample_files(), sample_changes());
  const decoded_log d = decode_log(image, FILE_COUNT);
  ASSERT_EQ(d.state, log_state::committed);
  EXPECT_EQ(d.changes, 3);
  EXPECT_EQ(d.salt, 77u);
  EXPECT_EQ(d.end, image.size());
  EXPECT_FALSE(d.torn_tail);
  EXPECT_EQ(d.base.sizes, (std::array<std::int64_t, FILE_COUNT>{0, 0, 0, 60, 512, 44}));
  for (const log_entry& e : d.entries) {
    EXPECT_EQ(e.pos % 512, 0);
    EXPECT_EQ(e.pages(), (e.bytes.size() + 511) / 512);
  }
  EXPECT_EQ(applied(sample_files(), d.entries), applied(sample_files(), all_entries(sample_changes(), 3)));
  // Each page once, in its last version, leaves the same bytes.
  log_files laid = sample_files();
  const log_overlay overlay(d);
  for (int f = 0; f < FILE_COUNT; ++f) overlay.lay_over(f, laid[static_cast<std::size_t>(f)]);
  EXPECT_EQ(laid, applied(sample_files(), all_entries(sample_changes(), 3)));
  // The first change's page of video.idx held 0x02s before it.
  const std::vector<u8> idx_before(512, 0x02);
  EXPECT_EQ(d.entries[0].file, 3);
  EXPECT_EQ(d.entries[1].file, 4);
  EXPECT_EQ(d.entries[1].before_crc(0), page_crc(idx_before.data(), 512));
  EXPECT_EQ(decode_log({}, FILE_COUNT).state, log_state::none);
}

// A log left by a run before a change to the checksum code must still
// read as whole: the sums are CRC-32 as zlib computes it, at every length
// and alignment the folded blocks, the word-at-a-time loop and its tail
// divide differently.
TEST(LogFormat, ChecksumIsStandardCrc32AtEveryLengthAndAlignment) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const u8*>(check.data()), check.size())), 0xCBF43926u);
  std::vector<u8> bytes(600);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 37 + 11 + (i >> 8));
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
  const std::span<const u8> all(bytes);
  EXPECT_EQ(crc32(all.subspan(13), crc32(all.first(13))), crc32(all));
  EXPECT_EQ(crc32(all.subspan(300), crc32(all.first(300))), crc32(all));
}

// An entry's length is bounded on reading, so a longer write must be
// encoded as pieces the reader accepts, which together put every byte in
// its place.
TEST(LogFormat, AWriteLongerThanAnEntryIsKeptInPiecesThatReadBackWhole) {
  std::vector<u8> big((5u << 19) + 123);  // 2.5 MiB and a little
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7 + i / 4096);
  const std::vector<change> changes = {{{3, 600, big}, {5, 28, {9, 9, 9, 9}}}};
  const decoded_log d = decode_log(encode_log(5, sample_files(), changes), FILE_COUNT);
  ASSERT_EQ(d.state, log_state::committed);
  ASSERT_GT(d.entries.size(), 2u);
  for (const log_entry& e : d.entries) ASSERT_LE(e.bytes.size(), log_format::MAX_ENTRY);
  EXPECT_EQ(applied(sample_files(), d.entries), applied(sample_files(), changes[0]));
}

// Cut anywhere, a log holds the changes that were whole before the cut:
// never damage.
TEST(LogFormat, ALogCutShortAnywhereKeepsItsWholeChanges) {
  const auto changes = sample_changes();
  const auto image = encode_log(5, sample_files(), changes);
  const auto starts = change_starts(image);
  for (std::size_t n = 1; n < image.size(); ++n) {
    const decoded_log d = decode_log(std::span(image).first(n), FILE_COUNT);
    // The changes that end at or before n.
    const auto whole =
        static_cast<std::size_t>(std::upper_bound(starts.begin() + 1, starts.end(), n) - starts.begin()) - 1;
    ASSERT_EQ(d.changes, static_cast<int>(whole)) << n << " bytes";
    ASSERT_EQ(d.state, whole > 0 ? log_state::committed : log_state::none) << n << " bytes";
  }
}

// A flipped byte before the last change is damage before a later commit
// mark; in the last change it reads as that change torn (it never reached
// the files: they are written once it is durable).  Never applied.
TEST(LogFormat, AFlippedByteIsDamageBeforeALaterCommitAndATornLastChangeWithin) {
  const auto changes = sample_changes();
  const auto image = encode_log(9, sample_files(), changes);
  const std::size_t last = change_starts(image)[2];
  for (std::size_t i = 0; i < image.size(); ++i) {
    for (u8 bit : {u8{0x01}, u8{0x80}}) {
      auto bad = image;
      bad[i] ^= bit;
      const decoded_log d = decode_log(bad, FILE_COUNT);
      if (i < last) {
        ASSERT_EQ(d.state, log_state::damaged) << "byte " << i;
      } else {
        ASSERT_EQ(d.state, log_state::committed) << "byte " << i;
        ASSERT_EQ(d.changes, 2) << "byte " << i;
      }
    }
  }
}

// The bytes a new log overwrites belonged to an earlier one with another
// salt: what is left of it after the new log's end, even a whole commit
// mark exactly where the new log's next change would end, or in place of
// the new change's own mark, is no change of the new log.
TEST(LogFormat, BytesOfAnEarlierLogAreNeverTakenForChangesOrDamage) {
  const auto old_changes = sample_changes();
  const auto old_image = encode_log(1, sample_files(), old_changes);
  // The same shapes with other bytes: every change ends where the old one did.
  auto new_changes = old_changes;
  for (change& c : new_changes)
    for (journal_entry& e : c) std::fill(e.bytes.begin(), e.bytes.end(), u8{0x5A});
  const auto new_image = encode_log(2, sample_files(), new_changes);
  ASSERT_EQ(new_image.size(), old_image.size());
  const auto starts = change_starts(new_image);
  for (std::size_t k = 1; k <= 3; ++k) {
    // The new log written up to its k-th change; the rest is the old log.
    auto image = old_image;
    std::copy(new_image.begin(), new_image.begin() + static_cast<std::ptrdiff_t>(starts[k - 1]), image.begin());
    const decoded_log cut = decode_log(image, FILE_COUNT);
    ASSERT_EQ(cut.changes, static_cast<int>(k - 1)) << k;
    ASSERT_NE(cut.state, log_state::damaged) << k;
    // The k-th change torn across sectors: its head and first sector
    // written, the old log's bytes in the middle and the old commit mark
    // where the new one belongs.
    std::copy(new_image.begin() + static_cast<std::ptrdiff_t>(starts[k - 1]),
              new_image.begin() + static_cast<std::ptrdiff_t>(std::min(starts[k - 1] + 512, starts[k] - 30)),
              image.begin() + static_cast<std::ptrdiff_t>(starts[k - 1]));
    const decoded_log torn = decode_log(image, FILE_COUNT);
    ASSERT_EQ(torn.changes, static_cast<int>(k - 1)) << k;
    ASSERT_NE(torn.state, log_state::damaged) << k;
    // Its head and its own new commit mark written, the middle missing.
    std::copy(new_image.begin() + static_cast<std::ptrdiff_t>(starts[k] - log_format::MARK_SIZE),
              new_image.begin() + static_cast<std::ptrdiff_t>(starts[k]),
              image.begin() + static_cast<std::ptrdiff_t>(starts[k] - log_format::MARK_SIZE));
    const decoded_log middle = decode_log(image, FILE_COUNT);
    ASSERT_EQ(middle.changes, static_cast<int>(k - 1)) << k;
    ASSERT_NE(middle.state, log_state::damaged) << k;
  }
}

TEST(LogFormat, WhatNoBuildWritesIsDamageAndAnOldJournalIsKnown) {
  const std::vector<change> bad_entries = {{{6, 0, {1}}}, {{0, -4, {1}}}, {{0, 0x7FFFFFFF, {1, 2}}}};
  for (const change& c : bad_entries)
    EXPECT_EQ(decode_log(encode_log(3, sample_files(), std::vector<change>{c}), FILE_COUNT).state, log_state::damaged)
        << c[0].file << " " << c[0].pos;
  EXPECT_EQ(decode_log(std::vector<u8>{'x', 'y', 'z'}, FILE_COUNT).state, log_state::damaged);
  EXPECT_EQ(decode_log(std::vector<u8>{'V', 'S', 'W'}, FILE_COUNT).state, log_state::none);
  std::vector<u8> old = {'V', 'S', 'J', 'R', 'N', 'L', '0', '1'};
  old.resize(60, 0x41);
  EXPECT_EQ(decode_log(old, FILE_COUNT).state, log_state::old_format);
  std::fill(old.begin(), old.begin() + 8, u8{0});  // an old journal cleared after its change
  EXPECT_EQ(decode_log(old, FILE_COUNT).state, log_state::none);
  EXPECT_EQ(decode_log(std::vector<u8>(log_format::MAX_LOG + 1), FILE_COUNT).state, log_state::too_large);
}

// The files a log's changes may be made over: each page it writes as it
// stood before the log's first change of it or as one of its changes left
// it (a power loss keeps some pages and not others), each file no shorter
// than when the log began and no longer than its changes made it.  Where
// the files lie does not matter: a copy fits as the original does.
TEST(LogFormat, ALogFitsTheFilesByWhatTheyHold) {
  const auto changes = sample_changes();
  decoded_log d = decode_log(encode_log(4, sample_files(), changes), FILE_COUNT);
  ASSERT_EQ(d.state, log_state::committed);
  const log_files start = sample_files();
  const log_files after_all = applied(start, all_entries(changes, 3));
  const log_files after_one = applied(start, all_entries(changes, 1));
  struct fitting {
    const char* what;
    std::function<void(log_files&)> change;
    log_fit fit;
  };
  const std::vector<fitting> cases = {
      {"as the log started", [&](log_files& f) { f = start; }, log_fit::exact},
      {"after every change", [](log_files&) {}, log_fit::exact},
      {"after the first change", [&](log_files& f) { f = after_one; }, log_fit::exact},
      {"video.idx's second page written, its first not",
       [&](log_files& f) { std::copy_n(start[4].begin(), 512, f[4].begin()); }, log_fit::exact},
      {"a page holding bytes no change left there (a newer edit)", [](log_files& f) { f[3][121] = 'N'; },
       log_fit::sizes},
      {"a damaged byte in misc.dat", [](log_files& f) { f[5][0] ^= 0x01; }, log_fit::sizes},
      {"a file shorter than when the log started", [](log_files& f) { f[4].resize(0); }, log_fit::none},
      {"a file longer than any change made it", [](log_files& f) { f[3].resize(240); }, log_fit::none},
  };
  for (const fitting& c : cases) {
    temp_dir dir;
    log_files now = after_all;
    c.change(now);
    std::array<int, FILE_COUNT> fds{};
    for (int f = 0; f < FILE_COUNT; ++f) {
      write_file(FILE_NAMES[static_cast<std::size_t>(f)], now[static_cast<std::size_t>(f)]);
      fds[static_cast<std::size_t>(f)] = open(FILE_NAMES[static_cast<std::size_t>(f)], O_RDONLY);
    }
    ASSERT_TRUE(fit_log(d, fds, real_io())) << c.what;
    EXPECT_EQ(d.fit, c.fit) << c.what;
    for (int fd : fds) close(fd);
  }
}

// A file's size and its pages reach the disk apart: after a power loss a
// file can end where an earlier change left it while its last page holds
// the bytes of a later change that also grew it (a link rewritten in the
// record before the one it added).  Its bytes up to the end are those of a
// version the log has; the log is this shop's and is made.
TEST(LogFormat, ALastPageWrittenBackBeforeTheFileGrewStillFits) {
  const std::vector<change> changes = {{{3, 0, {9, 9}}}, {{3, 10, {8}}, {3, 60, std::vector<u8>(30, 0x44)}}};
  const log_files start = sample_files();
  decoded_log d = decode_log(encode_log(5, start, changes), FILE_COUNT);
  ASSERT_EQ(d.state, log_state::committed);
  log_files now = applied(start, all_entries(changes, 2));
  now[3].resize(start[3].size());  // the second change's bytes, the first's size
  temp_dir dir;
  std::array<int, FILE_COUNT> fds{};
  for (int f = 0; f < FILE_COUNT; ++f) {
    write_file(FILE_NAMES[static_cast<std::size_t>(f)], now[static_cast<std::size_t>(f)]);
    fds[static_cast<std::size_t>(f)] = open(FILE_NAMES[static_cast<std::size_t>(f)], O_RDONLY);
  }
  ASSERT_TRUE(fit_log(d, fds, real_io()));
  EXPECT_EQ(d.fit, log_fit::exact);
  for (int fd : fds) close(fd);
}

// A directory with two videos, then a run that adds a third and a fourth
// and is killed before its normal end: the log holds both changes, which
// the files already show (a change is written to them as soon as it is
// durable in the log).  mid: the files as after the third.
struct JournalRecoveryTest : testing::Test {
  temp_dir dir;
  const std::vector<std::string> shop = {"transaction.dat", "customer.dat", "customer.idx",
                                         "video.dat",       "video.idx",    "misc.dat"};
  dir_image first, before, mid, after;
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
      first = read_dir_image(shop);
      add("BRAZIL");
    }
    before = read_dir_image(shop);
    {
      fault_io io;
      io.on_step_end = [&] {
        if (mid.empty()) mid = as_started(read_dir_image(shop));
      };
      file_set_options opt;
      opt.io = &io;
      open_file_set files(opt);
      add("COBRA");
      add("DUNE");
      // Killed before the normal end writes anything.
      io.how = fault_io::mode::cut;
      io.at = io.points + 1;
    }
    journal = read_file(JOURNAL_NAME);
    after = read_dir_image(shop);
    {
      open_file_set files;  // makes both changes again
    }
    EXPECT_EQ(read_dir_image(shop), after);
    EXPECT_NE(after, mid);
    EXPECT_NE(mid, before);
  }
  void restart_with(const dir_image& files, const std::vector<u8>& j) {
    write_dir_image(files);
    write_file(JOURNAL_NAME, j);
  }
};

TEST_F(JournalRecoveryTest, FinishedChangesAreMadeInOrderAndTheJournalEmptied) {
  EXPECT_EQ(file_length(JOURNAL_NAME), 0);
  open_file_set files;
  std::array<u8, 60> rec{};
  recpos p = NIL;
  btree_search(video_file(), p, rec, make_key("cobra").data());
  EXPECT_EQ(p, 120);
  btree_search(video_file(), p, rec, make_key("dune").data());
  EXPECT_EQ(p, 180);
}

TEST_F(JournalRecoveryTest, ALogIsMadeOverTheFilesAtAnyOfItsChanges) {
  for (const dir_image* files : {&before, &mid, &after}) {
    restart_with(*files, journal);
    { open_file_set f; }
    EXPECT_EQ(read_dir_image(shop), after);
    EXPECT_EQ(file_length(JOURNAL_NAME), 0);
  }
}

TEST_F(JournalRecoveryTest, ATornLastChangeIsDroppedAndTheFilesStayAsAfterTheOneBefore) {
  const std::size_t second = static_cast<std::size_t>(get_i32(journal.data() + log_format::LOG_HEADER_SIZE + 12)) +
                             log_format::LOG_HEADER_SIZE;
  for (std::size_t n : {std::size_t{1}, std::size_t{20}, log_format::LOG_HEADER_SIZE + 30, second - 1, second,
                        second + 17, journal.size() - 1}) {
    const dir_image& files = n < second ? before : mid;
    restart_with(files, std::vector<u8>(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(n)));
    { open_file_set f; }
    EXPECT_EQ(read_dir_image(shop), files) << n;
    EXPECT_EQ(file_length(JOURNAL_NAME), 0) << n;
  }
}

// A start keeps the log it made again, with a torn change cut off its end,
// and appends the next change to it: the start after a crash then makes
// the log's changes and that one, whatever the torn change had left.
TEST_F(JournalRecoveryTest, AChangeAfterARecoveryJoinsTheKeptLog) {
  const std::size_t second = static_cast<std::size_t>(get_i32(journal.data() + log_format::LOG_HEADER_SIZE + 12)) +
                             log_format::LOG_HEADER_SIZE;
  std::vector<std::string> shop_and_journal = shop;
  shop_and_journal.push_back(JOURNAL_NAME);
  for (std::size_t n : {second, second + 17, journal.size() - 1}) {
    restart_with(mid, std::vector<u8>(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(n)));
    dir_image crashed;
    {
      open_file_set files;
      struct stat st {};
      ASSERT_EQ(stat(JOURNAL_NAME, &st), 0);  // not file_length, which would checkpoint
      // The torn change cut off; the kept change's copies are all in the
      // files, and its copied mark says so.
      EXPECT_EQ(st.st_size, static_cast<off_t>(second + log_format::COPIED_SIZE)) << n;
      std::ifstream kept_in(JOURNAL_NAME, std::ios::binary);
      const std::vector<u8> kept{std::istreambuf_iterator<char>(kept_in), std::istreambuf_iterator<char>()};
      EXPECT_TRUE(decode_log(kept, FILE_COUNT).copied) << n;
      add("ZARDOZ");
      // Copied as a kill leaves them (read_file would checkpoint first).
      for (const std::string& name : shop_and_journal) {
        std::ifstream in(name, std::ios::binary);
        crashed[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    const dir_image made = read_dir_image(shop);
    write_dir_image(crashed);
    {
      open_file_set files;
      std::array<u8, 60> rec{};
      recpos p = NIL;
      btree_search(video_file(), p, rec, make_key("zardoz").data());
      EXPECT_NE(p, NIL) << n;
    }
    EXPECT_EQ(read_dir_image(shop), made) << n;
    const decoded_log log = decode_log(crashed[JOURNAL_NAME], FILE_COUNT);
    EXPECT_EQ(log.state, log_state::committed) << n;
    EXPECT_EQ(log.changes, 2) << n;
    EXPECT_FALSE(log.torn_tail) << n;
  }
}

// Each refusal names what is wrong and the repair tool, and changes nothing.
TEST_F(JournalRecoveryTest, ALogThatCannotBeMadeIsRefusedAndEverythingKept) {
  auto flipped = journal;
  flipped[log_format::LOG_HEADER_SIZE + 40] ^= 0x10;  // in the first change, before the second's commit
  std::vector<u8> old = {'V', 'S', 'J', 'R', 'N', 'L', '0', '1'};
  old.resize(80, 0x41);
  struct refusal {
    const char* what;
    const dir_image* files;
    std::vector<u8> journal;
    const char* message;
  };
  // The files as a later run left them: a record the log wrote edited
  // since, the sizes as they were.
  dir_image edited = after;
  edited["video.dat"][180 + 30] ^= 0x01;
  std::vector<u8> zeroed_head = journal, zeroed_sector = journal;
  std::fill_n(zeroed_head.begin(), 8, u8{0});
  std::fill_n(zeroed_sector.begin(), std::min<std::size_t>(512, journal.size() / 2), u8{0});
  const std::vector<refusal> cases = {
      {"damage before a later commit mark", &mid, flipped, "videoshop.journal is damaged"},
      {"an older journal put back beside newer files", &edited, journal, "do not fit these files"},
      {"a header zeroed before finished changes", &after, zeroed_head, "videoshop.journal is damaged"},
      {"a first sector zeroed before a later change", &after, zeroed_sector, "videoshop.journal is damaged"},
      {"the files restored from an older backup", &first, journal, "do not fit these files"},
      {"a journal of an earlier build", &before, old, "earlier version of videoshop"},
  };
  for (const refusal& c : cases) {
    restart_with(*c.files, c.journal);
    const std::string said = fatal_of([] { open_file_set files; });
    EXPECT_NE(said.find(c.message), std::string::npos) << c.what << ": " << said;
    EXPECT_NE(said.find("run videoshop-admin repair"), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(read_dir_image(shop), *c.files) << c.what;
    EXPECT_EQ(read_file(JOURNAL_NAME), c.journal) << c.what;
  }
}

// A header that cannot be read hides no count: repair says how many
// finished changes the journal it keeps holds, from the commit marks
// behind the header (those a zeroed sector did not take).
TEST_F(JournalRecoveryTest, ADamagedHeaderStillCountsTheFinishedChangesBehindIt) {
  ASSERT_EQ(decode_log(journal, FILE_COUNT).changes, 2);
  std::vector<u8> zeroed_head = journal, bad_crc = journal;
  std::fill_n(zeroed_head.begin(), 8, u8{0});
  bad_crc[log_format::H_SALT] ^= 0x01;
  for (const auto* damaged : {&zeroed_head, &bad_crc}) {
    const decoded_log log = decode_log(*damaged, FILE_COUNT);
    EXPECT_EQ(log.state, log_state::damaged);
    EXPECT_EQ(log.changes + log.marks_past_damage, 2);
  }
}

TEST_F(JournalRecoveryTest, AJournalThatCannotBeOpenedForWritingIsRefused) {
  restart_with(mid, journal);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(JOURNAL_NAME, 0400), 0);
    EXPECT_NE(fatal_of([] { open_file_set files; })
                  .find("videoshop.journal cannot be opened for reading and "
                        "writing (Permission denied)"),
              std::string::npos);
    EXPECT_EQ(read_dir_image(shop), mid);
    ASSERT_EQ(chmod(JOURNAL_NAME, 0600), 0);
  }
  ASSERT_EQ(unlink(JOURNAL_NAME), 0);
  ASSERT_EQ(mkdir(JOURNAL_NAME, 0700), 0);
  const std::string said = fatal_of([] { open_file_set files; });
  EXPECT_NE(said.find("videoshop.journal is a directory"), std::string::npos) << said;
  EXPECT_EQ(read_dir_image(shop), mid);
  ASSERT_EQ(rmdir(JOURNAL_NAME), 0);
}

// Whatever stands in the journal's place that is not a regular file is
// refused by name before it is opened: nothing waits on a FIFO or reads a
// device, nothing follows a link out of the directory, and neither the
// files nor the thing itself are changed.
TEST_F(JournalRecoveryTest, WhatIsNotARegularFileInTheJournalsPlaceIsRefusedByName) {
  const std::string elsewhere = dir.path() + "-elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string journal_out = elsewhere + "/journal", dir_out = elsewhere + "/dir", fifo_out = elsewhere + "/fifo";
  write_file(journal_out, journal);
  ASSERT_EQ(mkdir(dir_out.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo_out.c_str(), 0600), 0);
  const std::string link_text = "is a symbolic link; the shop's files must be regular files in its own directory";
  struct stand_in {
    const char* what;
    std::function<int()> make;  // 0, or -1 with errno
    std::string text;
  };
  const std::vector<stand_in> stand_ins = {
      {"a directory", [] { return mkdir(JOURNAL_NAME, 0700); }, "is a directory, not a regular file"},
      {"a FIFO", [] { return mkfifo(JOURNAL_NAME, 0600); }, "is a FIFO, not a regular file"},
      {"a socket",
       [] {
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         std::strcpy(at.sun_path, JOURNAL_NAME);
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         const int r = bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
         close(s);
         return r;
       },
       "is a socket, not a regular file"},
      {"a character device", [] { return mknod(JOURNAL_NAME, S_IFCHR | 0600, makedev(1, 3)); },
       "is a character device, not a regular file"},
      {"a link to a journal elsewhere", [&] { return symlink(journal_out.c_str(), JOURNAL_NAME); }, link_text},
      {"a link to a directory", [&] { return symlink(dir_out.c_str(), JOURNAL_NAME); }, link_text},
      {"a link to a FIFO", [&] { return symlink(fifo_out.c_str(), JOURNAL_NAME); }, link_text},
  };
  for (const stand_in& s : stand_ins) {
    write_dir_image(mid);
    unlink(JOURNAL_NAME);
    if (s.make() != 0) {
      // Making a device takes a privilege a test may not have.
      EXPECT_EQ(errno, EPERM) << s.what;
      continue;
    }
    struct stat was {};
    ASSERT_EQ(lstat(JOURNAL_NAME, &was), 0) << s.what;
    alarm(10);
    EXPECT_EQ(fatal_of([] { open_file_set files; }), std::string("videoshop: videoshop.journal ") + s.text + "\n")
        << s.what;
    alarm(0);
    EXPECT_EQ(read_dir_image(shop), mid) << s.what;
    struct stat is {};
    ASSERT_EQ(lstat(JOURNAL_NAME, &is), 0) << s.what;
    EXPECT_EQ(is.st_mode, was.st_mode) << s.what;
    EXPECT_EQ(is.st_ino, was.st_ino) << s.what;
    if (S_ISDIR(is.st_mode)) {
      ASSERT_EQ(rmdir(JOURNAL_NAME), 0);
    } else {
      ASSERT_EQ(unlink(JOURNAL_NAME), 0);
    }
  }
  EXPECT_EQ(read_file(journal_out), journal);
  unlink(journal_out.c_str());
  unlink(fifo_out.c_str());
  rmdir(dir_out.c_str());
  rmdir(elsewhere.c_str());
}

// An older journal put back beside newer files (a backup of the seven
// files restored over a shop that went on): its last change wrote a page,
// and a later change, after the checkpoint that ended that log, set part
// of the page back as it stood (a field edited back).  Each byte of the
// page is then one of the last change's two versions, as a copy cut by a
// kill would leave it, but making the log again would silently undo the
// later change: the log is not this shop's.
TEST(LogFormat, AnOlderLogBesideFilesThatPutPartOfItsLastPageBackIsRefused) {
  temp_dir dir;
  std::vector<u8> older_log;
  {
    open_file_set files;
    std::vector<u8> records(2048);
    for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<u8>('a' + i % 26);
    poke(VIDEO_DAT, 0, records.data(), static_cast<int>(records.size()));
    files.fs().checkpoint();
    std::array<u8, 512> before{}, after{};
    std::copy_n(records.begin() + 512, 512, before.begin());
    after = before;
    std::fill(after.begin() + 100, after.begin() + 300, u8{'N'});
    poke(VIDEO_DAT, 512, after.data(), 512);  // the older log's last change
    std::ifstream in(JOURNAL_NAME, std::ios::binary);
    older_log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.fs().checkpoint();
    poke(VIDEO_DAT, 512 + 200, before.data() + 200, 100);  // the later change
    files.fs().checkpoint();
  }
  write_file(JOURNAL_NAME, older_log);
  const decoded_log log = read_shop_log();
  ASSERT_GT(log.changes, 0);
  EXPECT_EQ(log.state, log_state::foreign);
}

}  // namespace
