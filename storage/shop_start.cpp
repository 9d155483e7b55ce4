#include "storage/shop_start.h"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/btree.h"
#include "storage/disk/regular_file.h"
#include "storage/log/log_reader.h"
#include "storage/record.h"
#include "storage/shop_handles.h"

namespace {

[[noreturn]] void refuse(fatal_kind kind, int file = -1) { throw storage_fatal{.kind = kind, .file = file}; }

const char* name_of(int file) { return FILE_NAMES[static_cast<std::size_t>(file)]; }

constexpr std::array<int, 3> DATA_FILES = {TRANSACTION_DAT, CUSTOMER_DAT, VIDEO_DAT};

off_t size_of(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : 0;
}

bool holds_records(int fd, int file) { return size_of(fd) >= layout_of(file).rec_len; }

// Whether misc.dat's heads for a data file (first, last, free list) name a
// record: anything but NIL.  A file that is not a control file (another
// size) names none; it is refused for what it is later.
bool heads_name_records(int misc_fd, int file) {
  const recpos at = layout_of(file).header_off;
  u8 b[FILE_HEADER_SIZE];
  if (misc_fd < 0 || size_of(misc_fd) != MISC_SIZE || !read_full(misc_fd, b, sizeof b, at)) return false;
  for (int k = 0; k < FILE_HEADER_SIZE; k += 4)
    if (get_i32(b + k) != NIL) return true;
  return false;
}

constexpr std::array<std::pair<int, int>, 2> INDEXED = {std::pair{CUSTOMER_IDX, CUSTOMER_DAT},
                                                        std::pair{VIDEO_IDX, VIDEO_DAT}};

// Whether the journal holds bytes: finished changes the files may not
// show yet.  A change writes a data file before its index, so a run killed
// between the two can leave a shop's first records on the disk without the
// index nodes that the journal holds for them.
bool journal_waits() {
  struct stat st {};
  return lstat(JOURNAL_NAME, &st) == 0 && st.st_size > 0;
}

// A file made afresh beside records would lose them: without misc.dat
// nothing says which records are live (a new one starts every chain
// empty), and without its index a title or account already stored could
// be added a second time.  Refused before anything is made or written;
// repair rebuilds either from the data.  An empty index beside a journal
// is looked at once the journal's changes are made (refuse_empty_index).
void refuse_records_left_without(const std::array<int, FILE_COUNT>& fds, bool misc_missing) {
  // A data file made afresh beside an index holding keys, or beside heads
  // in misc.dat that name records, would leave them naming records that are
  // gone: the first lookup would end in "Read Error".
  for (int f : DATA_FILES) {
    if (fds[static_cast<std::size_t>(f)] >= 0) continue;
    for (const auto& [idx, data] : INDEXED)
      if (data == f && fds[static_cast<std::size_t>(idx)] >= 0 && size_of(fds[static_cast<std::size_t>(idx)]) > 0)
        throw storage_fatal{.kind = fatal_kind::data_file_missing, .file = f, .pos = idx};
    if (!misc_missing && heads_name_records(fds[MISC_DAT], f))
      throw storage_fatal{.kind = fatal_kind::data_file_missing, .file = f, .pos = MISC_DAT};
  }
  for (int f : DATA_FILES)
    if (misc_missing && holds_records(fds[static_cast<std::size_t>(f)], f))
      throw storage_fatal{.kind = fatal_kind::control_file_missing, .file = f};
  const bool waits = journal_waits();
  for (const auto& [idx, data] : INDEXED) {
    const int idx_fd = fds[static_cast<std::size_t>(idx)];
    if (!holds_records(fds[static_cast<std::size_t>(data)], data) || (idx_fd >= 0 && (waits || size_of(idx_fd) > 0)))
      continue;
    // A directory in the index's place is not a missing index: repair
    // would refuse it too.  Said for what it is, with what to do.
    struct stat st {};
    if (idx_fd < 0 && lstat(name_of(idx), &st) == 0 && S_ISDIR(st.st_mode))
      throw storage_fatal{.kind = fatal_kind::not_regular, .file = idx, .found = S_IFDIR};
    throw storage_fatal{.kind = fatal_kind::index_missing, .file = idx};
  }
}

void refuse_empty_index(file_set& fs) {
  for (const auto& [idx, data] : INDEXED)
    if (fs.size(data) >= layout_of(data).rec_len && fs.size(idx) == 0)
      throw storage_fatal{.kind = fatal_kind::index_missing, .file = idx};
}

// Heads that name none of a data file's records (NIL, as in a control file
// made afresh, or outside the file) would have the program start a new
// chain over the records and leave every one of them on no list.
void refuse_blank_heads(file_set& fs) {
  for (int f : DATA_FILES) {
    const record_file rf = record_file_of(fs, layout_of(f));
    const recpos size = fs.size(f);
    if (size < rf.rec_len) continue;
    const file_header h = read_header(rf);
    const auto names = [&](recpos p) { return p >= 0 && p % rf.rec_len == 0 && p <= size - rf.rec_len; };
    if (!names(h.free_head) && !names(h.first) && !names(h.last))
      throw storage_fatal{.kind = fatal_kind::control_file_blank, .file = f};
  }
}

// Sizes that no run of the program leaves behind, found before anything is
// written through them.  A control file shorter than 44 bytes beside empty
// data and index files is a first start that was cut short: it is written
// again, as is one this run created.  Returns true when misc.dat must be
// (re)initialised.
bool control_file_needs_content(file_set& fs, bool created) {
  bool all_empty = true;
  for (int f = 0; f < FILE_COUNT - 1; ++f) {
    const recpos size = fs.size(f);
    all_empty = all_empty && size == 0;
    if (size % file_unit(f) != 0)
      assertion_failure(
          is_index_file(f) ? "index file is not a whole number of nodes" : "data file is not a whole number of records",
          __LINE__, __FILE__);
  }
  const recpos misc = fs.size(MISC_DAT);
  if (created) return true;
  if (misc == MISC_SIZE) {
    refuse_blank_heads(fs);
    return false;
  }
  bool records = false;
  for (int f : DATA_FILES) records = records || fs.size(f) >= layout_of(f).rec_len;
  if (records) refuse(misc == 0 ? fatal_kind::control_file_empty : fatal_kind::control_file_size);
  if (misc < MISC_SIZE && all_empty) return true;
  throw storage_fatal{.kind = fatal_kind::control_file_foreign, .pos = misc};
}

// The initial control file, as one step: every file header and index
// free-list head NIL.  A change like any other: durable in the journal
// (a start cut short anywhere before leaves a control file that is short
// or still empty, and the next start writes it again; after, the next
// start makes it again from the journal).  It is in misc.dat once the
// step ends, and durable there at the first checkpoint, idle at the
// keyboard or at the end, with the run's changes: a checkpoint of its own
// would cost two flushes more (misc.dat and the journal's new header) on
// every first start.
void write_first_control_file(file_set& fs) {
  try {
    step s(fs);
    for (recpos at = 0; at < MISC_SIZE; at += 4) fs.write_recpos(MISC_DAT, at, NIL);
    s.commit();
  } catch (const storage_fatal& e) {
    if (e.kind != fatal_kind::write_error) throw;
    throw storage_fatal{.kind = fatal_kind::control_file_write, .file = e.file, .pos = e.pos};
  }
}

}  // namespace

std::unique_ptr<file_set> start_shop(storage_io& io) {
  // misc.dat is locked before anything else is opened, so a second copy
  // is refused before it creates or writes anything; every file is looked
  // at before a missing one is made.
  shop_handles files;
  const shop_refusal refused = open_shop_files("", shop_use::program, files, [](const shop_handles& found) {
    refuse_records_left_without(found.fds(), found.missing(MISC_DAT));
  });
  if (refused.kind != shop_refusal_kind::none) throw program_refusal(refused);
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) refuse(fatal_kind::cannot_create, MISC_DAT);
  file_set_options opt;
  // false: a file system without locks, where we carry on without
  // trusting a cache.
  opt.cache = files.locked();
  opt.sync = sync_wanted_by_environment();
  opt.io = &io;
  std::unique_ptr<file_set> fs;
  try {
    fs = std::make_unique<file_set>(files.fds(), dir, opt);
  } catch (...) {
    close(dir);
    throw;
  }
  files.release();
  fs->recover();
  refuse_empty_index(*fs);
  if (control_file_needs_content(*fs, files.made(MISC_DAT))) write_first_control_file(*fs);
  return fs;
}
