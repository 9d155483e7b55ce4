/*
 * Gathers a shop's transactions by account and finds the titles still out. each_account passes
 * each live customer with its transactions, then each owner of left-behind rows as a removed
 * account with those rows put back in list order. The label functions bracket removed accounts'
 * names.
 */
#include "admin/rental_book.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace {

// Only ASCII A-Z are lowered, byte for byte, so "Alien" and "ALIEN" keys count as one title while
// other bytes stay as stored.
std::string folded(const std::array<u8, 20>& k) {
  std::string s(k.begin(), k.end());
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A removed customer's rows in the order of their list: each run starts
// at a row no other row's chain_next names and follows the links; rows
// the links do not reach follow in file-chain order.
std::vector<transaction_record> in_list_order(std::vector<transaction_record> group) {
  std::unordered_map<recpos, std::size_t> at;
  for (std::size_t i = 0; i < group.size(); ++i) at.emplace(group[i].pos, i);
  std::unordered_set<recpos> named;
  for (const auto& t : group)
    if (at.count(t.next) != 0 && t.next != t.pos) named.insert(t.next);
  std::vector<char> taken(group.size(), 0);
  std::vector<transaction_record> out;
  out.reserve(group.size());
  auto follow = [&](std::size_t i) {
    while (!taken[i]) {
      taken[i] = 1;
      out.push_back(group[i]);
      const auto n = at.find(group[i].next);
      if (n == at.end()) break;
      i = n->second;
    }
  };
  for (std::size_t i = 0; i < group.size(); ++i)
    if (named.count(group[i].pos) == 0) follow(i);
  // The second pass takes rows on cycles, where every row is named, and taken keeps each row to
  // one place. For example, rows A→B, B→A and C→A come out as C, A, B.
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

bool is_loan(const transaction_record& t) { return t.type == "L" || t.type == "l"; }
bool is_return(const transaction_record& t) { return t.type == "R" || t.type == "r"; }

void each_account(shop_reader& shop, const std::function<void(const account_rows&)>& f) {
  std::unordered_set<recpos> live;
  // One account_rows is reused for every live customer, so f must copy whatever it keeps past the
  // call.
  account_rows a;
  shop.each_customer([&](const customer_record& c) {
    live.insert(c.pos);
    a.pos = c.pos;
    a.account = c.account;
    a.full_name = c.full_name;
    a.address1 = c.address1;
    a.address2 = c.address2;
    a.address3 = c.address3;
    a.rows.clear();
    shop.each_transaction(c, [&](const transaction_record& t) { a.rows.push_back(t); });
    f(a);
  });
  std::map<recpos, std::vector<transaction_record>> removed;
  shop.each_left_behind([&](const transaction_record& t) { removed[t.owner].push_back(t); });
  for (auto& [owner, group] : removed) {
    account_rows r;
    r.removed = true;
    r.pos = owner;
    // A removed owner whose record is still a live customer keeps blank details; otherwise the
    // record at that position, when customer_at finds one, fills them.
    if (live.count(owner) == 0) {
      if (const auto c = shop.customer_at(owner)) {
        r.account = c->account;
        r.full_name = c->full_name;
        r.address1 = c->address1;
        r.address2 = c->address2;
        r.address3 = c->address3;
      }
    }
    r.rows = in_list_order(std::move(group));
    f(r);
  }
}

std::vector<std::size_t> loans_out(const std::vector<transaction_record>& rows) {
  std::map<std::string, std::size_t> last;  // title -> its last loan or return
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (is_loan(rows[i]) || is_return(rows[i])) last[folded(rows[i].film_key)] = i;
  std::vector<std::size_t> out;
  // A title is out when its last loan or return is a loan: L, R, L leaves it out, and L, R does
  // not. The indices come back in row order.
  for (const auto& [title, i] : last)
    if (is_loan(rows[i])) out.push_back(i);
  std::sort(out.begin(), out.end());
  return out;
}
