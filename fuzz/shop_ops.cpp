/*
 * Carries out the fuzzing targets' storage operations on the shop that shop_files names: keyed
 * records through their index, and transactions through a customer's chain. Each change runs
 * between a step opened on the file set and its commit. Keys come from video_key and customer_key,
 * so the integer n alone names a record.
 */
#include "fuzz/shop_ops.h"

#include <array>

#include "browser/browse.h"
#include "storage/chain.h"
#include "fuzz/scratch_dir.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "storage/btree.h"
#include "storage/file_set.h"

namespace {

// As add_keyed_record stores a record once its key is typed.
recpos store_keyed(const keyed_file& f, std::span<u8> rec) {
  // The header is read and a position chosen before the step opens; the index entry is inserted
  // before the record is linked and stored at that position.
  file_header h = read_header(f.data);
  const recpos p = choose_record_position(f.data, h);
  step s(f.fs());
  // A nonzero result means the key is already indexed: the step is still committed, NIL is
  // returned, and no record is stored.
  if (index_insert(f, p, rec.data() + f.key_off) != 0) {
    s.commit();
    return NIL;
  }
  link_and_store(f.data, p, rec, h);
  s.commit();
  return p;
}

recpos find_keyed(const keyed_file& f, std::span<u8> rec, const std::array<u8, 20>& key) {
  recpos p = NIL;
  btree_search(f, p, rec, key.data());
  return p;
}

// As the removal screens do once the answer is yes.
void remove_keyed(const keyed_file& f, const std::array<u8, 20>& key, std::span<u8> rec) {
  // The record is read through its key first, so btree_delete gets both its position and the
  // stored record, whose key field names the index entry.
  const recpos p = find_keyed(f, rec, key);
  if (!is_nil(p)) btree_delete(f, p, rec, rec.data() + f.key_off);
}

}  // namespace

recpos store_video(int n) {
  video_rec r = video_template;
  const auto k = video_key(n);
  std::copy(k.begin(), k.end(), r.begin() + V_TITLE);
  r[V_COPIES] = static_cast<u8>(n % 7);
  return store_keyed(video_file(), r);
}

recpos store_customer(int n) {
  customer_rec r = customer_template;
  const auto k = customer_key(n);
  std::copy(k.begin(), k.end(), r.begin() + C_ACCOUNT_NAME);
  return store_keyed(customer_file(), r);
}

recpos find_video(int n, std::span<u8> rec) { return find_keyed(video_file(), rec, video_key(n)); }
recpos find_customer_named(int n, std::span<u8> rec) { return find_keyed(customer_file(), rec, customer_key(n)); }

void remove_video_named(int n) {
  video_rec r{};
  remove_keyed(video_file(), video_key(n), r);
}

void remove_customer_named(int n) {
  customer_rec r{};
  remove_keyed(customer_file(), customer_key(n), r);
}

void touch_video(int n, u8 value) {
  video_rec r{};
  const recpos p = find_video(n, r);
  if (is_nil(p)) return;
  // Only a field outside the key changes, so the record is written back in place and the index is
  // left as it is.
  r[V_COPIES_IN_STOCK] = value;
  write_record(video_file().data, p, r);
}

void append_transaction(int customer, int n) {
  customer_rec c{};
  const recpos cp = find_customer_named(customer, c);
  if (is_nil(cp)) return;
  const record_file tf = transaction_file();
  transaction_rec t = transaction_template;
  const auto title = video_key(n);
  std::copy(title.begin(), title.end(), t.begin() + T_FILM_TITLE);
  step s(shop_files());
  recpos tp = NIL;
  // append_record yields the new position tp. chain_append then sets the transaction's owner field
  // and works on the customer's first-transaction field in c, so both are written afterwards
  // within the same step.
  append_record(tf, tp, t);
  chain_append(tf, tp, t.data() + T_OWNER, T_OWNER, cp, c.data() + C_FIRST_TRANSACTION);
  write_record(tf, tp, t);
  // Only the 8 bytes from C_FIRST_TRANSACTION are written back, not the whole customer record.
  shop_files().write(CUSTOMER_DAT, cp + C_FIRST_TRANSACTION, c.data() + C_FIRST_TRANSACTION, 8);
  s.commit();
}

void unlink_first_transaction(int customer) {
  customer_rec c{};
  const recpos cp = find_customer_named(customer, c);
  if (is_nil(cp)) return;
  // A customer whose first-transaction link is NIL has nothing to unlink and is left untouched.
  const recpos tp = get_i32(c.data() + C_FIRST_TRANSACTION);
  if (is_nil(tp)) return;
  const record_file tf = transaction_file();
  transaction_rec t{};
  read_record(tf, tp, t);
  step s(shop_files());
  // The transaction is unlinked before it is freed, and the customer's changed bytes are written
  // last, all inside one step.
  chain_unlink(tf, tp, t.data() + T_OWNER, T_OWNER, c.data() + C_FIRST_TRANSACTION);
  free_record(tf, tp, t);
  shop_files().write(CUSTOMER_DAT, cp + C_FIRST_TRANSACTION, c.data() + C_FIRST_TRANSACTION, 8);
  s.commit();
}

bool browse_transactions(int customer, bool edit) {
  // Sets the shared customer_pos and customer_buf, which the transaction screens read for the
  // customer.
  customer_pos = find_customer_named(customer, customer_buf);
  if (is_nil(customer_pos)) return false;
  browse_records(transaction_browse(edit ? edit_transaction_row : nullptr));
  return true;
}
