// The records' layout is storage/disk/layout.h.
#include "admin/view/shop_records.h"

namespace {

// The n bytes at pos of a file, or an empty span when they are not all there.
std::span<const u8> bytes_at(std::span<const u8> file, std::int64_t pos, std::size_t n) {
  // The sum is taken unsigned, so a record cut short at the end of the file gives an empty span,
  // as a negative position does.
  if (pos < 0 || static_cast<std::uint64_t>(pos) + n > file.size()) return {};
  return file.subspan(static_cast<std::size_t>(pos), n);
}

}  // namespace

// Integer division drops a partial record at the end of the file.
shop_reader::key_walk::key_walk(shop_reader& shop, const data_layout& l)
    : shop_(shop),
      layout_(l),
      name_(FILE_NAMES[static_cast<std::size_t>(l.index)]),
      data_(shop.shop_.file(l.file)),
      records_(static_cast<std::int64_t>(data_.size()) / l.rec_len) {}

void shop_reader::key_walk::skipped(recpos, int, recpos to, skipped_link) {
  shop_.problems.push_back(std::string(name_) + ": skipped node link " + std::to_string(to));
}

// Always true: a bad key count is reported, and the walk still goes into the node.
bool shop_reader::key_walk::node(recpos pos, int, node_ref n, const u8*, const u8*) {
  if (!n.count_fits())
    shop_.problems.push_back(std::string(name_) + ": node " + std::to_string(pos) + " has a bad key count");
  return true;
}

void shop_reader::key_walk::not_a_record(recpos d) {
  shop_.problems.push_back(std::string(name_) + ": a key names " + std::to_string(d) + ", not a record");
}

// The node count is the index size over NODESIZE, and the lambda gives the node at byte offset p
// in the index. walk_tree reports through skipped, node and not_a_record on this walker.
void shop_reader::key_walk::walk() {
  const std::span<const u8> index = shop_.shop_.file(static_cast<std::size_t>(layout_.index));
  walk_tree(
      static_cast<recpos>(index.size() / NODESIZE), [index](recpos p, u8*) { return index.data() + p; }, *this);
}

void shop_reader::append_chain(recpos first, const std::string& account, std::vector<transaction_record>& rows) {
  const std::span<const u8> file = shop_.file(TRANSACTION_DAT);
  // The marks are kept across calls, so a record already taken by an earlier chain, or met again
  // in this one (a loop), ends the chain.
  seen_transactions_.resize(file.size() / TRANSACTION_LEN);  // made at the first walk
  for (recpos p = first; !is_nil(p);) {
    const std::span<const u8> r = bytes_at(file, p, TRANSACTION_LEN);
    // A link off a record boundary, past the end, or already taken adds one problem line; the rows
    // read so far stay in rows.
    if (p % TRANSACTION_LEN != 0 || r.empty() || seen_transactions_[static_cast<std::size_t>(p / TRANSACTION_LEN)]) {
      problems.push_back("transaction.dat: the chain of " + account + " stops at a bad link " + std::to_string(p));
      return;
    }
    seen_transactions_[static_cast<std::size_t>(p / TRANSACTION_LEN)] = 1;
    p = rows.emplace_back(decode_transaction(r, p)).next;
  }
}

void shop_reader::each_left_behind(const std::function<void(const transaction_record&)>& f) {
  const std::span<const u8> file = shop_.file(TRANSACTION_DAT);
  const auto records = static_cast<std::int64_t>(file.size() / TRANSACTION_LEN);
  seen_transactions_.resize(static_cast<std::size_t>(records));
  // The file's own chain starts at H_FIRST of the transaction header in misc.dat; without that
  // header nothing is reported.
  const std::span<const u8> header = bytes_at(shop_.file(MISC_DAT), TRANSACTION_HEADER, FILE_HEADER_SIZE);
  if (header.empty()) return;
  // on_chain guards only this walk against a loop, while seen_transactions_ skips the records the
  // customers' chains took. So only left-behind rows reach f, and only when every append_chain
  // came first.
  std::vector<u8> on_chain(static_cast<std::size_t>(records), 0);
  std::uint64_t visited = 0;
  for (recpos p = get_i32(header.data() + H_FIRST); !is_nil(p);) {
    const std::span<const u8> r = bytes_at(file, p, TRANSACTION_LEN);
    if (p % TRANSACTION_LEN != 0 || r.empty() || on_chain[static_cast<std::size_t>(p / TRANSACTION_LEN)]) {
      problems.push_back("transaction.dat: the file's chain stops at a bad link " + std::to_string(p));
      return;
    }
    const auto i = static_cast<std::size_t>(p / TRANSACTION_LEN);
    on_chain[i] = 1;
    if (!seen_transactions_[i]) {
      seen_transactions_[i] = 1;
      f(decode_transaction(r, p));
    }
    // The progress callback runs once every PROGRESS_EVERY records, and only when one is set.
    if (++visited % PROGRESS_EVERY == 0 && progress)
      progress("transaction.dat", visited, static_cast<std::uint64_t>(records));
    p = get_i32(r.data() + L_NEXT);
  }
}

std::span<const u8> shop_reader::customer_at(recpos pos) const {
  // A position off a record boundary names no record.
  if (pos < 0 || pos % CUSTOMER_LEN != 0) return {};
  return bytes_at(shop_.file(CUSTOMER_DAT), pos, CUSTOMER_LEN);
}
