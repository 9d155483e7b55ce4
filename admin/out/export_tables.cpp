/*
 * Writes the shop's videos, customers and transactions as tables through table_writer, one row a
 * record, in the format and date year given. export_tables chooses the kinds and where they go.
 * The asked kinds go to out, or to one file. With several targets there is one file per kind, the
 * k-th target taking the k-th of videos, customers, transactions.
 */
#include "admin/out/export_tables.h"

#include <utility>

#include "admin/out/output_file.h"
#include "admin/view/rental_book.h"

namespace {

void export_videos(shop_reader& shop, text_out& out, table_format f, int year) {
  table_writer w(out, f, "video",
                 {{"", "title", 0},
                  {"", "category", 0},
                  {"", "copies", 0},
                  {"", "in_stock", 0},
                  {"", "rental_charge", 0},
                  {"", "release_date", 0}});
  shop.each_video_fields([&](const video_fields& v) {
    w.row()
        .stored(v.title)
        .stored(v.category)
        .number(v.copies)
        .number(v.in_stock)
        .amount(v.charge)
        .date(v.released, year)
        .end();
  });
  w.finish();
}

void export_customers(shop_reader& shop, text_out& out, table_format f, int) {
  table_writer w(
      out, f, "customer",
      {{"", "account_name", 0}, {"", "full_name", 0}, {"", "address1", 0}, {"", "address2", 0}, {"", "address3", 0}});
  shop.each_customer_fields([&](const customer_fields& c) {
    w.row().stored(c.account).stored(c.full_name).stored(c.address1).stored(c.address2).stored(c.address3).end();
  });
  w.finish();
}

void export_transactions(shop_reader& shop, text_out& out, table_format f, int year) {
  table_writer w(out, f, "transaction",
                 {{"", "account_name", 0},
                  {"", "film_title", 0},
                  {"", "type", 0},
                  {"", "date", 0},
                  {"", "removed_customer", 0},
                  {"", "customer_record", 0}});
  // A live customer's rows end alike.
  const ready_cell live = w.ready(flag_cell(false)), no_record = w.ready(null_cell());
  each_account(
      shop,
      [&](const account_rows& a) {
        // A removed customer with no account name gets null, not an empty text.
        const ready_cell account = w.ready(a.removed && a.account.empty() ? null_cell() : text_cell(a.account));
        const ready_cell removed = a.removed ? w.ready(flag_cell(true)) : live;
        // The record position is given only for a removed customer's rows; live ones get null.
        const ready_cell record = a.removed ? w.ready(number_cell(a.pos)) : no_record;
        for (const transaction_record& t : a.rows)
          w.row()
              .value(account)
              .stored(t.film_field)
              .stored(t.type_field)
              .date(t.date, year)
              .value(removed)
              .value(record)
              .end();
      },
      false);
  w.finish();
}

using exporter = void (*)(shop_reader&, text_out&, table_format, int);

}  // namespace

bool export_tables(shop_reader& shop, const std::string& what, table_format f, int year,
                   const std::vector<std::string>& targets, std::ostream& out, std::string& error) {
  const std::vector<std::pair<std::string, exporter>> kinds = {
      {"videos", export_videos}, {"customers", export_customers}, {"transactions", export_transactions}};
  auto body = [&](std::ostream& o, const std::string& only) {
    text_out t(o);
    // A terminal is shown stored control bytes as the screens show
    // them; a file or a pipe gets every byte.
    t.terminal = is_terminal(o);
    // Kinds are written in table order; 'all' writes all three.
    for (const auto& [name, run] : kinds)
      if (only == "all" || only == name) run(shop, t, f, year);
  };
  if (targets.empty()) {
    body(out, what);
    return true;
  }
  if (targets.size() == 1)
    return write_whole_file(
        targets[0], [&](std::ostream& o) { body(o, what); }, error);
  // Stops at the first file that cannot be written, returning false with its error; files written
  // before it are left as they are.
  for (std::size_t k = 0; k < kinds.size(); ++k)
    if (!write_whole_file(
            targets[k], [&](std::ostream& o) { body(o, kinds[k].first); }, error))
      return false;
  return true;
}
