#pragma once
// Where videoshop-admin import stores: the shop opened for writing (made
// when missing, as the program's first start makes one, and refused when
// it has faults), and the stores of one kind through the storage code the
// screens use.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "admin/import/import_record.h"
#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_dir.h"
#include "storage/btree.h"
#include "storage/chain.h"
#include "storage/file_set.h"

struct bad_row {
  long line;
  std::string why;
};

// The stores of one kind, through the storage code the screens use: a
// video or customer by the same insertion and linking as one typed at the
// counter, but a step's worth at a time (index_batch, record_batch), so
// that each node and record page a step changes is written once.
class storer {
 public:
  storer(file_set& fs, const kind_spec& kind) : fs_(fs), spec_(kind) {}
  // "" or why the row was refused (nothing of it written).
  std::string store(std::span<u8> rec, const std::array<u8, KEY_LEN>& account) {
    if (spec_.layout != &TRANSACTION_LAYOUT) {
      const keyed_file f = keyed_file_of(fs_, *spec_.layout);
      if (!index_) {
        index_.emplace(f);
        records_.emplace(f.data);
      }
      const u8* key = rec.data() + spec_.layout->key_off;
      if (index_->insert(records_->next_position(), key) != 0)
        return std::string("a ") + spec_.record + " " + key_for_message({key, KEY_LEN}) + " is in the shop already";
      records_->store(rec);
      return "";
    }
    const keyed_file customers = keyed_file_of(fs_, CUSTOMER_LAYOUT);
    if (is_nil(owner_) || compare_keys(owner_key_.data(), account.data()) != 0) {
      recpos p = NIL;
      btree_search(customers, p, owner_rec_, account.data());
      if (is_nil(p)) return "no customer " + key_for_message(account) + " in the shop";
      owner_ = p;
      owner_key_ = account;
    }
    store_child_last(record_file_of(fs_, TRANSACTION_LAYOUT), rec, T_OWNER, customers.data, owner_,
                     owner_rec_.data() + C_FIRST_TRANSACTION, C_FIRST_TRANSACTION);
    return "";
  }
  // The step's stores written into it, before it ends.
  void end_step() {
    if (!index_) return;
    index_->flush();
    records_->flush();
    index_.reset();
    records_.reset();
  }

 private:
  file_set& fs_;
  const kind_spec& spec_;
  // The customer of the last transaction: rows of one customer follow
  // each other, and its record (chain ends) is kept up to date here.
  recpos owner_ = NIL;
  std::array<u8, KEY_LEN> owner_key_{};
  std::array<u8, CUSTOMER_LEN> owner_rec_{};
  std::optional<index_batch> index_;
  std::optional<record_batch> records_;
};

// The dry run's look at the shop: the keys of layout l it holds, folded
// (none when there is no shop yet).
std::unordered_set<std::string> keys_in(const std::string& dir, const data_layout& l, std::string& error);

// The shop in dir, locked for writing, with a file set over it: made when
// missing, a new shop's control file written as the program's first start
// writes it, the journal's finished changes made, and refused (nothing,
// with the reason) when it has faults.
struct import_target {
  std::optional<shop_dir> shop;
  std::unique_ptr<file_set> fs;
};
bool open_for_import(const std::string& dir, import_target& target, std::string& error);
