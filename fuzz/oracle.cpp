#include "fuzz/oracle.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "storage/check.h"
#include "storage/file_set.h"

namespace {

// The six files opened read-only, closed on leaving.
class open_readonly {
 public:
  explicit open_readonly(const std::string& dir) {
    for (int f = 0; f < FILE_COUNT; ++f) {
      const std::string name = dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)];
      fds_[static_cast<std::size_t>(f)] = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  ~open_readonly() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  open_readonly(const open_readonly&) = delete;
  open_readonly& operator=(const open_readonly&) = delete;
  const shop_fds& fds() const { return fds_; }
  bool all_open() const {
    for (int fd : fds_)
      if (fd < 0) return false;
    return true;
  }

 private:
  shop_fds fds_{};
};

std::vector<std::string> damage_of(const std::string& dir, bool with_duplicates) {
  const open_readonly fd(dir);
  if (!fd.all_open()) return {"a file of the shop cannot be opened"};
  check_options options;
  options.max_faults = SIZE_MAX;  // the rule compares every fault, not the first ones
  check_result r = check_shop(fd.fds(), options);
  if (with_duplicates) {
    if (r.counts.duplicate_customers > 0) r.faults.push_back("customer.dat: duplicate keys kept out of customer.idx");
    if (r.counts.duplicate_videos > 0) r.faults.push_back("video.dat: duplicate keys kept out of video.idx");
  }
  return std::move(r.faults);
}

}  // namespace

std::vector<std::string> faults_of(const std::string& dir) { return damage_of(dir, false); }

std::vector<std::string> known_damage_of(const std::string& dir) { return damage_of(dir, true); }

namespace {

bool has(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

// The words of a fault without its keys (quoted, their own quotes and
// backslashes escaped, so a key never carries words of the checker's) and
// without numbers.
std::string plain_words(const std::string& fault) {
  std::string words;
  bool in_key = false;
  for (char c : fault) {
    if (c == '\'') {
      in_key = !in_key;
      if (in_key) words += "KEY";
    } else if (in_key) {
      continue;
    } else if (c >= '0' && c <= '9') {
      if (words.empty() || words.back() != '#') words += '#';
    } else {
      words += c;
    }
  }
  return words;
}

std::string data_file_class(const std::string& file, const std::string& what) {
  // Owner-chain faults are found on either file; checked before the
  // file's own chain, whose words ("next", "prev") they contain.
  if (has(what, "first transaction") || has(what, "last transaction") || has(what, "chain_next") ||
      has(what, "chain_prev") || has(what, "owner is"))
    return "the customers' chains of transactions are damaged";
  if (has(what, "whole number of")) return file + ": its size is not whole records";
  if (has(what, "neither on the chain nor on the free list")) return file + ": records are lost";
  if (has(what, "free list")) return file + ": its free list is damaged";
  if (has(what, "index keys")) return file + ": a record is named by more than one index key";
  if (has(what, "is not in ") || has(what, "kept out of")) return file + ": a live record is missing from its index";
  if (has(what, "first") || has(what, "next") || has(what, "prev") || has(what, "last") || has(what, "loops back"))
    return file + ": its chain is damaged";
  return file + ": " + what;
}

std::string index_class(const std::string& file, const std::string& what) {
  if (has(what, "whole number of")) return file + ": its size is not whole nodes";
  if (has(what, "neither in the tree nor on the free list")) return file + ": nodes are lost";
  if (has(what, "free list")) return file + ": its free list of nodes is damaged";
  if (has(what, "is not above") || has(what, "is not below")) return file + ": its keys are out of order";
  if (has(what, "not a record of")) return file + ": a key names no record";
  if (has(what, "which is not live")) return file + ": a key names a record that is not live";
  if (has(what, "whose key is")) return file + ": a key names a record with another key";
  if (has(what, "read failed")) return file + ": cannot be read";
  return file + ": its tree is misshapen";
}

// A record whose next link names itself, as the checker reads it on the
// free list ("F: record A: free list link A loops back") or on the chain
// ("F: record A: the chain loops back to record A"), whichever walk
// reaches it first.
bool links_to_itself(const std::string& fault) {
  const std::size_t record = fault.find(": record ");
  if (record == std::string::npos) return false;
  const std::size_t colon = fault.find(':', record + 9);
  if (colon == std::string::npos) return false;
  const std::string a = fault.substr(record + 9, colon - record - 9);
  const std::string rest = fault.substr(colon);
  return rest == ": free list link " + a + " loops back" || rest == ": the chain loops back to record " + a;
}

std::string self_link_class(const std::string& fault) {
  return fault.substr(0, fault.find(':')) + ": a record's next link names itself";
}

}  // namespace

std::string fault_class(const std::string& fault) {
  const std::string words = plain_words(fault);
  if (links_to_itself(fault) && has(fault, "free list")) return self_link_class(fault);
  const std::size_t colon = words.find(": ");
  if (colon == std::string::npos) return words;
  const std::string file = words.substr(0, colon);
  const std::string what = words.substr(colon + 2);
  if (has(what, "cannot take the size") || has(what, "came up short")) return file + ": cannot be read";
  if (file == "transaction.dat" || file == "customer.dat" || file == "video.dat") return data_file_class(file, what);
  if (file == "customer.idx" || file == "video.idx") return index_class(file, what);
  if (file == "misc.dat" && has(what, "size")) return "misc.dat: its size is not 44 bytes";
  return words;
}

namespace {

// The record a fault says is not live, as the words the checker would use
// for it if it is lost ("F: record N: neither on the chain nor on the free
// list"); "" for other faults.
std::string lost_record_named(const std::string& fault) {
  if (!has(fault, "not live")) return "";
  std::size_t at = fault.find("names record ");
  if (at != std::string::npos) {  // an index key: "names record N of F, which is not live"
    at += 13;
    const std::size_t of = fault.find(" of ", at);
    const std::size_t comma = fault.find(',', at);
    if (of == std::string::npos || comma == std::string::npos || comma < of) return "";
    return fault.substr(of + 4, comma - of - 4) + ": record " + fault.substr(at, of - at) + ": neither on the chain nor on the free list";
  }
  // An owner chain: "first transaction N names a ..." or "chain_next N names a ..."
  const std::size_t names = fault.find(" names a transaction");
  if (names == std::string::npos) return "";
  const std::size_t start = fault.rfind(' ', names - 1);
  if (start == std::string::npos) return "";
  return "transaction.dat: record " + fault.substr(start + 1, names - start - 1) +
         ": neither on the chain nor on the free list";
}

// "key K names record R" of an index fault about the record a key names,
// with the index's name; "" for other faults.
std::string entry_named(const std::string& fault) {
  const std::size_t key = fault.find(": key '");
  if (key == std::string::npos) return "";
  const std::size_t names = fault.find("' names record ", key + 7);
  if (names == std::string::npos) return "";
  std::size_t end = names + 15;
  while (end < fault.size() && fault[end] >= '0' && fault[end] <= '9') ++end;
  return fault.substr(0, fault.find(':')) + ": the entry " + fault.substr(key + 2, end - key - 2);
}

// The index of a data file with keys, "" for transaction.dat.
std::string index_of(const std::string& data_file) {
  if (data_file == "video.dat") return "video.idx";
  if (data_file == "customer.dat") return "customer.idx";
  return "";
}

// "a second entry naming record R" of an index, for a key fault naming R
// and for a record R named by more than one key; "" for other faults.
std::string second_entry_at(const std::string& fault) {
  const std::size_t colon = fault.find(':');
  if (colon == std::string::npos) return "";
  const std::string file = fault.substr(0, colon);
  const auto digits_at = [&fault](std::size_t at) {
    std::size_t end = at;
    while (end < fault.size() && fault[end] >= '0' && fault[end] <= '9') ++end;
    return fault.substr(at, end - at);
  };
  if (!entry_named(fault).empty()) {
    const std::string r = digits_at(fault.find("' names record ") + 15);
    return r.empty() ? "" : file + ": a second entry naming record " + r;
  }
  const std::size_t record = fault.find(": record ");
  if (record == std::string::npos || !has(fault, " index keys") || index_of(file).empty()) return "";
  const std::string r = digits_at(record + 9);
  return r.empty() ? "" : index_of(file) + ": a second entry naming record " + r;
}

struct listing {
  std::set<std::string> faults;
  std::set<std::string> classes;  // their own classes
  std::set<std::string> nodes_on_both;  // indexes whose free list of nodes leads into the tree
  explicit listing(const std::vector<std::string>& all) : faults(all.begin(), all.end()) {
    for (const std::string& f : all) {
      classes.insert(fault_class(f));
      if (has(plain_words(f), " names a node of the tree")) nodes_on_both.insert(f.substr(0, f.find(':')));
    }
  }
};

// The index whose keys a fault (and its words, keys stripped) is about: a key naming a record that does
// not carry it, keys out of order, or a data file's record named by more
// than one key; "" for other faults.
std::string index_of_key_fault(const std::string& fault, const std::string& words) {
  const std::string file = fault.substr(0, fault.find(':'));
  if (!entry_named(fault).empty() || has(words, "is not above") || has(words, "is not below")) return file;
  if (has(words, " index keys")) return index_of(file);
  return "";
}

// The classes a fault may stand for, among the faults listed with it.  A
// fault before a run stands for the damage it shows; one after it may be
// explained by more: a key naming a record that does not carry it is
// explained by two keys naming that record before, but two keys naming
// one record after a run are not explained by a wrong key before (a
// removal through the wrong key would leave the right one naming a free
// record: damage of its own).
enum class side { before, after };
std::vector<std::string> classes_of(const std::string& fault, const listing& listed, side when) {
  const std::string cls = fault_class(fault);
  // A record lost behind a broken chain is not live to the checker, and
  // neither is one the program appends after the chain's last record
  // while the chain no longer leads there: a key or a customer's chain
  // naming it shows the lost records, not damage of its own.
  const std::string lost = lost_record_named(fault);
  if (!lost.empty() && listed.faults.count(lost) != 0) return {lost.substr(0, lost.find(':')) + ": records are lost"};
  // Not lost, so on the free list: a free list that loops back to its
  // head gives its head away while it still leads there, and the program
  // cannot see the loop without walking the list.  When the chain no
  // longer reaches the new record either, the checker finds it on the
  // free list and named by its key.
  std::vector<std::string> classes = {cls};
  if (!lost.empty()) classes.push_back(lost.substr(0, lost.find(':')) + ": its free list is damaged");
  // A record whose link names itself, read on the chain, is the same
  // damage as on the free list: once the records before it leave the
  // chain, the free list leads to it.
  if (links_to_itself(fault)) return {cls, self_link_class(fault)};
  // A node two parents link is merged away through one of them and freed
  // while the other still links it: the free list of nodes then leads
  // into the tree.  The checker reads such a node as a node of the tree,
  // its free link as a child link to the nodes freed before it, whose
  // stale keys name records freed or named again since.
  const std::string words = plain_words(fault);
  if (has(words, "reached twice in the tree")) return {cls, fault.substr(0, fault.find(':')) + ": its free list of nodes is damaged"};
  const std::string keys_of = index_of_key_fault(fault, words);
  if (!keys_of.empty() && listed.nodes_on_both.count(keys_of) != 0) classes.push_back(keys_of + ": its free list of nodes is damaged");
  // A key naming a record that does not carry it names it still when the
  // program removes that record through its own key (then it is not
  // live), or stores another record there (then it has another key): it
  // stands for its entry.  And a record named by two keys is freed
  // through one of them, leaving the other naming a free record, which a
  // store may then fill with another key.
  const std::string entry = entry_named(fault);
  if (!entry.empty()) classes.push_back(entry);
  const std::string second = second_entry_at(fault);
  if (!second.empty() && (entry.empty() || when == side::after)) classes.push_back(second);
  if (classes.size() > 1) return classes;
  // A record both on the chain and on the free list is damage of either:
  // a removal frees a record that a damaged link elsewhere on the chain
  // still leads to, or takes a record off a free list that names a live
  // one.
  if (has(fault, "free list") && has(fault, "names a live record")) {
    const std::string file = fault.substr(0, fault.find(':'));
    return {cls, file + ": its chain is damaged"};
  }
  // And once the chain leads into the free list, through a record on
  // both, the free records behind it are live to the checker and missing
  // from the index.
  if (has(fault, "is not in ") && has(fault, "record")) {
    const std::string chain = fault.substr(0, fault.find(':')) + ": its chain is damaged";
    if (listed.classes.count(chain) != 0) return {cls, chain};
  }
  return {cls};
}

}  // namespace

std::vector<std::string> new_faults(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const listing listed_before(before);
  const listing listed_after(after);
  std::set<std::string> known;
  for (const std::string& fault : before)
    for (const std::string& cls : classes_of(fault, listed_before, side::before)) known.insert(cls);
  std::vector<std::string> fresh;
  for (const std::string& fault : after) {
    bool explained = false;
    for (const std::string& cls : classes_of(fault, listed_after, side::after)) explained = explained || known.count(cls) != 0;
    if (!explained) fresh.push_back(fault);
  }
  return fresh;
}
