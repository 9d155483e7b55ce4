/*
 * Replays transaction chains to tell which titles a customer has out, and counts the customers who
 * have a given title out. last_moves walks one customer's chain from its first link.
 * customers_with_title_out walks the customer chain from the header's first record and calls
 * last_moves for each customer. Each walk stops at a link that names no whole record, or once its
 * steps cover the file's size.
 */
#include "screens/loans_out.h"

#include <array>

#include "storage/file_set.h"

namespace {

// Whether p names a whole record of a file of size bytes.
bool names_record(recpos p, recpos size, int len) { return !is_nil(p) && p % len == 0 && p <= size - len; }

}  // namespace

std::map<std::string, bool> last_moves(const record_file& transactions, recpos first) {
  const recpos size = transactions.fs->size(transactions.file);
  std::map<std::string, bool> moves;
  std::array<u8, TRANSACTION_LEN> t;
  recpos p = first;
  for (recpos steps = 0; names_record(p, size, TRANSACTION_LEN) && steps * TRANSACTION_LEN < size; ++steps) {
    read_record(transactions, p, t);
    const u8 type = t[T_TYPE];
    // Later moves overwrite earlier ones, so each title keeps only its last.
    if (type == 'L' || type == 'l' || type == 'R' || type == 'r')
      moves[folded_key(t.data() + T_FILM_TITLE)] = type == 'L' || type == 'l';
    p = get_i32(t.data() + T_CHAIN_NEXT);
  }
  return moves;
}

int customers_with_title_out(const record_file& customers, const record_file& transactions, const std::string& title) {
  const recpos size = customers.fs->size(customers.file);
  int out = 0;
  std::array<u8, CUSTOMER_LEN> c;
  recpos p = read_header(customers).first;
  for (recpos steps = 0; names_record(p, size, CUSTOMER_LEN) && steps * CUSTOMER_LEN < size; ++steps) {
    read_record(customers, p, c);
    const auto moves = last_moves(transactions, get_i32(c.data() + C_FIRST_TRANSACTION));
    if (const auto m = moves.find(title); m != moves.end() && m->second) ++out;
    p = get_i32(c.data() + L_NEXT);
  }
  return out;
}
