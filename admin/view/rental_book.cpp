#include "admin/view/rental_book.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

namespace {

// The lists a removed customer's former record has left, rows in the
// order of each list.  The record may have been freed, reused by another
// customer, and freed again: each customer left a list of its own, so a
// list starts at a row whose chain_prev names no row of the group and
// follows chain_next; rows the links do not reach (a loop) make lists of
// their own.
std::vector<std::vector<transaction_record>> split_into_lists(const std::vector<transaction_record>& group) {
  std::unordered_map<recpos, std::size_t> at;
  for (std::size_t i = 0; i < group.size(); ++i) at.emplace(group[i].pos, i);
  std::vector<char> taken(group.size(), 0);
  std::vector<std::vector<transaction_record>> out;
  auto follow = [&](std::size_t i) {
    if (taken[i]) return;
    out.emplace_back();
    while (!taken[i]) {
      taken[i] = 1;
      out.back().push_back(group[i]);
      const auto n = at.find(group[i].next);
      if (n == at.end()) break;
      i = n->second;
    }
  };
  for (std::size_t i = 0; i < group.size(); ++i) {
    const auto p = at.find(group[i].prev);
    if (p == at.end() || p->second == i) follow(i);
  }
  for (std::size_t i = 0; i < group.size(); ++i) follow(i);
  return out;
}

}  // namespace

std::string account_label(const account_rows& a) {
  if (!a.removed) return a.account;
  return a.account.empty() ? "(record " + std::to_string(a.pos) + ")" : "(" + a.account + ")";
}

std::string name_label(const account_rows& a) {
  if (!a.removed) return a.full_name;
  return a.full_name.empty() ? account_label(a) : "(" + a.full_name + ")";
}

// The type is one stored byte.
bool is_loan(const transaction_record& t) { return t.type_field[0] == 'L' || t.type_field[0] == 'l'; }
bool is_return(const transaction_record& t) { return t.type_field[0] == 'R' || t.type_field[0] == 'r'; }

void each_account(shop_reader& shop, const std::function<void(const account_rows&)>& f, bool names) {
  const std::size_t customers = shop.customer_count();
  std::vector<u8> live(customers, 0);  // by record number
  const auto is_live = [&](recpos p) {
    return p >= 0 && p % CUSTOMER_LEN == 0 && static_cast<std::size_t>(p / CUSTOMER_LEN) < customers &&
           live[static_cast<std::size_t>(p / CUSTOMER_LEN)];
  };
  // A customer record's texts (the full name and the address with_names),
  // each converted in place of the last customer's: no string made per
  // customer.
  const auto set_texts = [](account_rows& to, std::span<const u8> rec, bool with_names) {
    const auto set = [rec](std::string& s, std::size_t at) {
      char b[TEXT_LEN * MAX_UTF8_PER_BYTE];
      s.assign(b, put_utf8_field(rec.subspan(at, TEXT_LEN), b));
    };
    set(to.account, C_ACCOUNT_NAME);
    if (!with_names) return;
    set(to.full_name, C_FULL_NAME);
    set(to.address1, C_ADDRESS1);
    set(to.address2, C_ADDRESS2);
    set(to.address3, C_ADDRESS3);
  };
  account_rows a;
  shop.each_keyed<CUSTOMER_LAYOUT>([&](std::span<const u8> r, recpos pos) {
    live[static_cast<std::size_t>(pos / CUSTOMER_LEN)] = 1;
    a.pos = pos;
    set_texts(a, r, names);
    a.rows.clear();
    shop.append_chain(get_i32(r.data() + C_FIRST_TRANSACTION), a.account, a.rows);
    f(a);
  });
  std::map<recpos, std::vector<transaction_record>> removed;
  shop.each_left_behind([&](const transaction_record& t) { removed[t.owner].push_back(t); });
  // removed.dat's entries by their record and the ends of their list:
  // the latest entry for a list wins (a removal tried again writes the
  // same record; a record reused and removed again starts a new list).
  std::map<std::pair<recpos, recpos>, const removed_entry*> by_first, by_last;
  for (const removed_entry& e : shop.removed.entries) {
    by_first[{e.pos, e.first()}] = &e;
    by_last[{e.pos, e.last()}] = &e;
  }
  const auto entry_of = [&](recpos owner, const std::vector<transaction_record>& list) -> const removed_entry* {
    if (const auto at = by_first.find({owner, list.front().pos}); at != by_first.end()) return at->second;
    if (const auto at = by_last.find({owner, list.back().pos}); at != by_last.end()) return at->second;
    return nullptr;
  };
  for (auto& [owner, group] : removed) {
    // The freed record's names belong to the last customer who held it,
    // whose list is the one its first or last link names; an earlier
    // holder's list is named by its entry in removed.dat, or else shown by
    // the position only.
    const std::span<const u8> holder = is_live(owner) ? std::span<const u8>() : shop.customer_at(owner);
    for (auto& list : split_into_lists(group)) {
      account_rows r;
      r.removed = true;
      r.pos = owner;
      std::span<const u8> named;
      if (const removed_entry* e = entry_of(owner, list))
        named = e->record;
      else if (!holder.empty() && (list.front().pos == get_i32(holder.data() + C_FIRST_TRANSACTION) ||
                                   list.back().pos == get_i32(holder.data() + C_LAST_TRANSACTION)))
        named = holder;
      if (!named.empty()) set_texts(r, named, true);
      r.rows = std::move(list);
      f(r);
    }
  }
}

namespace {

// Lists longer than this are sorted, shorter ones looked through.
constexpr std::size_t SHORT_LIST = 64;

}  // namespace

std::vector<std::size_t> loans_out(const std::vector<transaction_record>& rows) {
  std::vector<std::size_t> out;
  if (rows.size() <= SHORT_LIST) {
    // From the end of the list: the first loan or return met of each
    // title is its last, and the title is out when that is a loan.
    std::array<ordered_key, SHORT_LIST> met;
    std::size_t titles = 0;
    for (std::size_t i = rows.size(); i-- > 0;) {
      const bool loan = is_loan(rows[i]);
      if (!loan && !is_return(rows[i])) continue;
      const ordered_key t = ordered_key_of(rows[i].film_key());
      if (std::find(met.begin(), met.begin() + static_cast<std::ptrdiff_t>(titles), t) !=
          met.begin() + static_cast<std::ptrdiff_t>(titles))
        continue;
      met[titles++] = t;
      if (loan) out.push_back(i);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  // The loans and returns sorted by title folded as keys are, then by
  // their place in the list: the last of a title's group is its last
  // loan or return.  No string per row: a customer's list can be long.
  struct move {
    ordered_key title;
    std::size_t row;
    auto operator<=>(const move&) const = default;
  };
  std::vector<move> moves;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!is_loan(rows[i]) && !is_return(rows[i])) continue;
    moves.push_back({ordered_key_of(rows[i].film_key()), i});
  }
  std::sort(moves.begin(), moves.end());
  for (std::size_t k = 0; k < moves.size(); ++k) {
    const bool last = k + 1 == moves.size() || moves[k].title != moves[k + 1].title;
    if (last && is_loan(rows[moves[k].row])) out.push_back(moves[k].row);
  }
  std::sort(out.begin(), out.end());
  return out;
}
