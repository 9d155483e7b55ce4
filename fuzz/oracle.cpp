#include "fuzz/oracle.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <set>

namespace {

std::vector<fault> damage_of(const std::string& dir, bool with_duplicates) {
  // The six files opened read-only, closed on leaving.
  struct descriptors {
    shop_fds fds;
    ~descriptors() {
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
  } d{};
  bool all_open = true;
  for (std::size_t f = 0; f < FILE_COUNT; ++f) {
    d.fds[f] = open((dir + "/" + FILE_NAMES[f]).c_str(), O_RDONLY | O_CLOEXEC);
    all_open = all_open && d.fds[f] >= 0;
  }
  if (!all_open) return {{.file = MISC_DAT, .kind = fault_kind::unopenable}};
  check_options options;
  options.max_faults = SIZE_MAX;  // the rule compares every fault, not the first ones
  check_result r = check_shop(d.fds, options);
  if (with_duplicates) {
    if (r.counts.duplicate_customers > 0)
      r.faults.push_back({.file = CUSTOMER_DAT, .kind = fault_kind::duplicates_kept_out});
    if (r.counts.duplicate_videos > 0) r.faults.push_back({.file = VIDEO_DAT, .kind = fault_kind::duplicates_kept_out});
  }
  return std::move(r.faults);
}

}  // namespace

std::vector<fault> faults_of(const std::string& dir) { return damage_of(dir, false); }

std::vector<fault> known_damage_of(const std::string& dir) { return damage_of(dir, true); }

namespace {

std::string name(int file) { return FILE_NAMES[static_cast<std::size_t>(file)]; }

bool is_index(shop_file f) { return f == VIDEO_IDX || f == CUSTOMER_IDX; }
bool is_data(shop_file f) { return f == TRANSACTION_DAT || f == CUSTOMER_DAT || f == VIDEO_DAT; }
// The index of a keyed data file (-1: none), and the data file of an index.
int index_of(shop_file data) { return data == VIDEO_DAT ? VIDEO_IDX : data == CUSTOMER_DAT ? CUSTOMER_IDX : -1; }
shop_file data_of(shop_file index) { return index == VIDEO_IDX ? VIDEO_DAT : CUSTOMER_DAT; }

std::string chain_class(shop_file f) { return name(f) + ": its chain is damaged"; }
std::string free_list_class(shop_file f) {
  return name(f) + (is_index(f) ? ": its free list of nodes is damaged" : ": its free list is damaged");
}

// A record whose next link names itself, on the free list or on the chain,
// whichever walk reaches it first.
bool links_to_itself(const fault& f) {
  return (f.kind == fault_kind::free_loops || f.kind == fault_kind::chain_loops) && is_data(f.file) && !is_nil(f.pos) &&
         f.pos == f.value;
}

std::string self_link_class(const fault& f) { return name(f.file) + ": a record's next link names itself"; }

}  // namespace

std::string fault_class(const fault& f) {
  const std::string file = name(f.file);
  switch (f.kind) {
    case fault_kind::size_unknown:
    case fault_kind::unreadable: return file + ": cannot be read";
    case fault_kind::unopenable: return "a file of the shop cannot be opened";
    case fault_kind::bad_size:
      if (f.file == MISC_DAT) return file + ": its size is not 44 bytes";
      return file + (is_index(f.file) ? ": its size is not whole nodes" : ": its size is not whole records");
    case fault_kind::chain_leaves_file:
    case fault_kind::chain_loops:
    case fault_kind::prev_mismatch:
    case fault_kind::last_mismatch: return chain_class(f.file);
    case fault_kind::free_leaves_file:
    case fault_kind::free_names_live:
    case fault_kind::free_loops: return links_to_itself(f) ? self_link_class(f) : free_list_class(f.file);
    case fault_kind::lost: return file + (is_index(f.file) ? ": nodes are lost" : ": records are lost");
    case fault_kind::too_deep:
    case fault_kind::reached_twice:
    case fault_kind::bad_count:
    case fault_kind::too_few_keys:
    case fault_kind::leaf_with_child:
    case fault_kind::leaf_depth:
    case fault_kind::inner_without_keys:
    case fault_kind::child_leaves_file: return file + ": its tree is misshapen";
    case fault_kind::key_not_above:
    case fault_kind::key_not_below: return file + ": its keys are out of order";
    case fault_kind::key_names_no_record: return file + ": a key names no record";
    case fault_kind::key_names_not_live: return file + ": a key names a record that is not live";
    case fault_kind::key_names_other_key: return file + ": a key names a record with another key";
    case fault_kind::named_twice: return file + ": a record is named by more than one index key";
    case fault_kind::not_in_index:
    case fault_kind::duplicates_kept_out: return file + ": a live record is missing from its index";
    case fault_kind::owner_link_leaves_file:
    case fault_kind::owner_link_not_live:
    case fault_kind::owner_link_claimed:
    case fault_kind::owner_mismatch:
    case fault_kind::chain_prev_mismatch:
    case fault_kind::owner_last_mismatch: return "the customers' chains of transactions are damaged";
    case fault_kind::charge_not_finite: return file + ": a rental charge is not a finite number";
  }
  return file;
}

namespace {

// The record a fault says is not live, as the checker reports it if it is
// lost: a key's record, or a customer's chain's transaction.
std::optional<fault> lost_record_named(const fault& f) {
  const auto pos = static_cast<recpos>(f.value);
  if (f.kind == fault_kind::key_names_not_live)
    return fault{.file = data_of(f.file), .kind = fault_kind::lost, .pos = pos};
  if (f.kind == fault_kind::owner_link_not_live)
    return fault{.file = TRANSACTION_DAT, .kind = fault_kind::lost, .pos = pos};
  return std::nullopt;
}

// A key naming a record that does not carry it: the entry, that key naming
// that record, in its index.
bool names_wrong_record(const fault& f) {
  return f.kind == fault_kind::key_names_not_live || f.kind == fault_kind::key_names_other_key;
}
std::string entry_class(const fault& f) {
  return name(f.file) + ": the entry " + std::string(f.key.begin(), f.key.end()) + " names record " +
         std::to_string(f.value);
}

// "a second entry naming record R" of an index, for a key naming R that
// does not carry it and for a record R named by more than one key; "" for
// other faults.
std::string second_entry_at(const fault& f) {
  if (names_wrong_record(f)) return name(f.file) + ": a second entry naming record " + std::to_string(f.value);
  if (f.kind == fault_kind::named_twice && index_of(f.file) >= 0)
    return name(index_of(f.file)) + ": a second entry naming record " + std::to_string(f.pos);
  return "";
}

// The index whose keys a fault is about: a key naming a record that does
// not carry it, keys out of order, or a data file's record named by more
// than one key; -1 for other faults.
int index_of_key_fault(const fault& f) {
  if (names_wrong_record(f) || f.kind == fault_kind::key_not_above || f.kind == fault_kind::key_not_below)
    return f.file;
  if (f.kind == fault_kind::named_twice) return index_of(f.file);
  return -1;
}

struct listing {
  std::set<fault> faults;
  std::set<std::string> classes;  // their own classes
  std::set<int> nodes_on_both;    // indexes whose free list of nodes leads into the tree
  explicit listing(const std::vector<fault>& all) : faults(all.begin(), all.end()) {
    for (const fault& f : all) {
      classes.insert(fault_class(f));
      if (f.kind == fault_kind::free_names_live && is_index(f.file)) nodes_on_both.insert(f.file);
    }
  }
};

// The classes a fault may stand for, among the faults listed with it.  A
// fault before a run stands for the damage it shows; one after it may be
// explained by more: a key naming a record that does not carry it is
// explained by two keys naming that record before, but two keys naming
// one record after a run are not explained by a wrong key before (a
// removal through the wrong key would leave the right one naming a free
// record: damage of its own).
enum class side { before, after };
std::vector<std::string> classes_of(const fault& f, const listing& listed, side when) {
  const std::string cls = fault_class(f);
  // A record lost behind a broken chain is not live to the checker, and
  // neither is one the program appends after the chain's last record
  // while the chain no longer leads there: a key or a customer's chain
  // naming it shows the lost records, not damage of its own.
  const std::optional<fault> lost = lost_record_named(f);
  if (lost && listed.faults.count(*lost) != 0) return {fault_class(*lost)};
  // Not lost, so on the free list: a free list that loops back to its
  // head gives its head away while it still leads there, and the program
  // cannot see the loop without walking the list.  When the chain no
  // longer reaches the new record either, the checker finds it on the
  // free list and named by its key.
  std::vector<std::string> classes = {cls};
  if (lost) classes.push_back(free_list_class(lost->file));
  // A record whose link names itself, read on the chain, is the same
  // damage as on the free list: once the records before it leave the
  // chain, the free list leads to it.
  if (links_to_itself(f)) return {cls, self_link_class(f)};
  // A node two parents link is merged away through one of them and freed
  // while the other still links it: the free list of nodes then leads
  // into the tree.  The checker reads such a node as a node of the tree,
  // its free link as a child link to the nodes freed before it, whose
  // stale keys name records freed or named again since.
  if (f.kind == fault_kind::reached_twice) return {cls, free_list_class(f.file)};
  const int keys_of = index_of_key_fault(f);
  if (keys_of >= 0 && listed.nodes_on_both.count(keys_of) != 0)
    classes.push_back(free_list_class(static_cast<shop_file>(keys_of)));
  // A key naming a record that does not carry it names it still when the
  // program removes that record through its own key (then it is not
  // live), or stores another record there (then it has another key): it
  // stands for its entry.  And a record named by two keys is freed
  // through one of them, leaving the other naming a free record, which a
  // store may then fill with another key.
  if (names_wrong_record(f)) classes.push_back(entry_class(f));
  const std::string second = second_entry_at(f);
  if (!second.empty() && (!names_wrong_record(f) || when == side::after)) classes.push_back(second);
  if (classes.size() > 1) return classes;
  // A record both on the chain and on the free list is damage of either:
  // a removal frees a record that a damaged link elsewhere on the chain
  // still leads to, or takes a record off a free list that names a live
  // one.
  if (f.kind == fault_kind::free_names_live && is_data(f.file)) return {cls, chain_class(f.file)};
  // And once the chain leads into the free list, through a record on
  // both, the free records behind it are live to the checker and missing
  // from the index, their old bytes read as a live video's: a charge that
  // is no number, written over while the record was free, comes to light.
  if ((f.kind == fault_kind::not_in_index || f.kind == fault_kind::charge_not_finite) &&
      listed.classes.count(chain_class(f.file)) != 0)
    return {cls, chain_class(f.file)};
  return {cls};
}

}  // namespace

std::vector<fault> new_faults(const std::vector<fault>& before, const std::vector<fault>& after) {
  const listing listed_before(before);
  const listing listed_after(after);
  std::set<std::string> known;
  for (const fault& f : before)
    for (const std::string& cls : classes_of(f, listed_before, side::before)) known.insert(cls);
  std::vector<fault> fresh;
  for (const fault& f : after) {
    bool explained = false;
    for (const std::string& cls : classes_of(f, listed_after, side::after))
      explained = explained || known.count(cls) != 0;
    if (!explained) fresh.push_back(f);
  }
  return fresh;
}
