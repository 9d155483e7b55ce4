// The rental book as the owner reads it: titles out by the order of the
// customer's list (dates left at their template), years of two digits,
// removed customers' transactions, and the counter's reports, each on a
// small shop whose answer is known.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/report_command.h"
#include "admin/search_command.h"
#include "admin/view/shop_dates.h"
#include "admin/out/table_out.h"
#include "admin/out/text_out.h"
#include "screens/shop_files.h"
#include "storage/file_set.h"
#include "storage/removed_log.h"
#include "tests/support/command_run.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Tests use it for rows whose date nobody edited, which is why several reports must place such
// rows by their place in a list rather than by date; shop_date prints it as "01.01.80" (checked
// below), and the overdue report counts its days from 1980-01-01.
constexpr std::uint16_t TEMPLATE_DATE = 0xA021;  // 01.01.80, as a new row starts

// A date n days before today, packed as the program stores it.
std::uint16_t days_ago(int n) {
  // The walk starts on 1 January of last year, so n must not reach further back than that day; the
  // tests ask for at most 10 days.
  const civil_date t = today();
  // The target is a plain day count, so it needs no month or leap-year arithmetic. For example, n
  // = 10 on 2026-03-02 gives the day number of 2026-02-20.
  const std::int64_t want = day_number(t) - n;
  civil_date d{t.year - 1, 1, 1};
  // d is always a real calendar date when day_number sees it: the day is raised and, if that makes
  // no date, corrected before the loop test runs again.
  while (day_number(d) < want) {
    d.day++;
    // A day past the month's end fails to unpack (31 April, 29 February of a common year), so the
    // month rolls over. The year is resolved against this year as full_year does, and that maps
    // every year the walk visits back to itself.
    if (!unpack_date(packed_date(d.day, d.month, d.year % 100), t.year)) {
      d.day = 1;
      if (++d.month > 12) {
        d.month = 1;
        ++d.year;
      }
    }
  }
  // Packed with the year cut to two digits, as the program's records hold it.
  return packed_date(d.day, d.month, d.year % 100);
}

// The files are held in an optional so that each test can add customers, videos and transactions
// through the open set, then end the set with close_files before running a command that opens the
// shop directory by itself.
struct BookTest : testing::Test {
  temp_dir dir;
  std::optional<open_file_set> files;
  void SetUp() override { files.emplace(); }
  void close_files() { files.reset(); }
  // Every admin command takes the shop directory as its first argument, so report only needs the
  // subcommand and its options.
  run_result report(std::vector<std::string> more) {
    more.insert(more.begin(), dir.path());
    return run(report_command, more);
  }
};

// full_year picks the latest year that ends in the two digits and is not after now. For 27 in 2026
// that is 1927, because 2027 is still to come; for 81 in 1980 it is 1881; and for 0 in 2100 it is
// 2100 itself.
TEST(ShopDates, TheYearIsTheLatestEndingInItsDigitsNotAfterThisYear) {
  struct year_case {
    int yy, now, full;
  };
  const std::vector<year_case> cases = {
      {26, 2026, 2026}, {27, 2026, 1927}, {42, 2026, 1942}, {1, 2026, 2001},  {95, 2026, 1995},
      {0, 2026, 2000},  {99, 2026, 1999}, {0, 2000, 2000},  {1, 2000, 1901},  {99, 2099, 2099},
      {0, 2099, 2000},  {0, 2100, 2100},  {99, 2100, 2099}, {80, 1980, 1980}, {81, 1980, 1881},
  };
  for (const auto& c : cases) EXPECT_EQ(full_year(c.yy, c.now), c.full) << c.yy << " in " << c.now;
}

TEST(ShopDates, StoredDatesThatAreNoCalendarDateLeaveAsNothing) {
  // packed_date takes day, month and two-digit year in that order; iso_date widens the year as
  // full_year does, so 25.04.01 in 2026 becomes 2001-04-25.
  EXPECT_EQ(iso_date(packed_date(13, 12, 26), 2026), "2026-12-13");
  EXPECT_EQ(iso_date(packed_date(25, 4, 1), 2026), "2001-04-25");
  EXPECT_EQ(iso_date(packed_date(29, 2, 0), 2026), "2000-02-29") << "2000 is a leap year";
  // 2001 is a common year, so 29.02.01 is no date and yields the empty string rather than a
  // rolled-over 1 March.
  EXPECT_EQ(iso_date(packed_date(29, 2, 1), 2026), "");
  EXPECT_EQ(iso_date(0, 2026), "") << "00.00.00";
  EXPECT_EQ(iso_date(packed_date(1, 13, 20), 2026), "");
  // packed_date accepts a year field of 100, but iso_date refuses it, since no two-digit year
  // reads that way.
  EXPECT_EQ(iso_date(packed_date(1, 1, 100), 2026), "") << "a year field above 99";
  EXPECT_EQ(shop_date(TEMPLATE_DATE), "01.01.80");
  // Three spellings are accepted: ISO with four-digit year and two-digit month, dd.mm.yy widened
  // like a stored year, and dd.mm.yyyy taken as written.
  EXPECT_EQ(parse_date_arg("2026-12-13", 2026), (civil_date{2026, 12, 13}));
  EXPECT_EQ(parse_date_arg("13.12.26", 2026), (civil_date{2026, 12, 13}));
  EXPECT_EQ(parse_date_arg("13.12.1999", 2026), (civil_date{1999, 12, 13}));
  // Refused: empty text, a date without a year, 31 February, month 13, a non-digit, a one-digit
  // ISO month and a sign. Each gives no value rather than a nearby date.
  for (const char* bad : {"", "13.12", "31.02.26", "2026-13-01", "x3.12.26", "2026-1-01", "-1.12.26"})
    EXPECT_FALSE(parse_date_arg(bad, 2026)) << bad;
}

// The three ways dates left at 01.01.80 misled an order by date: the row
// further down the list is the more recent, whatever the dates say.
TEST_F(BookTest, TitlesOutFollowTheListNotTheDates) {
  // Each title's last row in the list decides. Alien goes out and then comes back; Brazil's
  // template-dated loan is still followed by its return; Cobra's return comes before its loan, so
  // Cobra alone is out. A sort by date would get each of the three wrong.
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 12, 26));
  add_transaction(smith, "Alien", 'R', TEMPLATE_DATE);   // returned, date left
  add_transaction(smith, "Brazil", 'L', TEMPLATE_DATE);  // loaned, date left
  add_transaction(smith, "Brazil", 'R', packed_date(13, 12, 26));
  add_transaction(smith, "Cobra", 'R', TEMPLATE_DATE);
  add_transaction(smith, "Cobra", 'L', packed_date(13, 12, 26));  // out
  close_files();
  const run_result r = report({"out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Account              Film Title           Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                Cobra                13.12.26\n"
            "1 title out\n");
}

// The shop every RemovedCustomer test starts from. Alien is the only video. SMITH has Alien out.
// JONES borrowed and returned Brazil, still has Cobra, and is then removed, which frees his
// customer record while his transactions stay.
struct RemovedCustomer : BookTest {
  recpos jones = NIL;
  void SetUp() override {
    BookTest::SetUp();
    add_video({"Alien", "SF", 1, 0, 2.5});
    const recpos smith = add_customer({"SMITH", "John Smith", "1 High Street"});
    jones = add_customer({"JONES", "Ann Jones", "2 Low Road"});
    add_transaction(smith, "Alien", 'L', packed_date(2, 12, 25));
    add_transaction(jones, "Brazil", 'L', packed_date(1, 12, 25));
    add_transaction(jones, "Brazil", 'R', packed_date(3, 12, 25));
    add_transaction(jones, "Cobra", 'L', packed_date(4, 12, 25));
    remove_customer("JONES");
  }
};

// Only Cobra of JONES's rows is still out. His account shows in parentheses, and a footnote
// explains the mark.
TEST_F(RemovedCustomer, TheirTitlesOutStayInTheBook) {
  close_files();
  const run_result r = report({"out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Account              Film Title           Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                Alien                02.12.25\n"
            "(JONES)              Cobra                04.12.25\n"
            "2 titles out\n"
            "(...): a removed customer, whose transactions are still on file\n");
  // Export keeps every removed customer's row. removed_customer is true and customer_record holds
  // the freed record's position; for a live customer that field is empty.
  const run_result csv = run(export_command, {dir.path(), "--format", "csv", "transactions"});
  EXPECT_EQ(csv.out,
            "account_name,film_title,type,date,removed_customer,customer_record\r\n"
            "SMITH,Alien,L,2025-12-02,false,\r\n"
            "JONES,Brazil,L,2025-12-01,true," +
                std::to_string(jones) +
                "\r\n"
                "JONES,Brazil,R,2025-12-03,true," +
                std::to_string(jones) +
                "\r\n"
                "JONES,Cobra,L,2025-12-04,true," +
                std::to_string(jones) + "\r\n");
}

// Declared here because the test just below uses it, before its definition further down.
std::string text(sqlite3* db, const char* sql);

// A removed customer's record reused by a new customer: what the record
// held is kept in removed.dat, so the rows it left keep their names (the
// account, the full name and the address, in the reports, the exports and
// the SQLite file alike).  Without removed.dat (a removal made before it
// was kept), only the position is left to show.
TEST_F(RemovedCustomer, AReusedRecordsRowsKeepTheirNamesInTheBook) {
  // The new customer gets the position JONES's record was freed from, so the name on that record
  // is now BAKER's. JONES's rows must take their names from removed.dat instead.
  EXPECT_EQ(add_customer({"BAKER", "Bo Baker"}), jones) << "the freed record is reused";
  close_files();
  const std::string at = std::to_string(jones);
  const run_result out = report({"out"});
  // The out report still says JONES, not BAKER, although customer.dat now holds BAKER at that
  // position.
  EXPECT_NE(out.out.find("\n(JONES)              Cobra                04.12.25\n"), std::string::npos) << out.out;
  const run_result overdue = report({"overdue"});
  // The overdue report shows the removed customer's full name in parentheses and his address, both
  // taken from the removed.dat entry.
  EXPECT_NE(overdue.out.find("Cobra                (Ann Jones)          2 Low Road\n"), std::string::npos)
      << overdue.out;
  const run_result json = run(export_command, {dir.path(), "transactions"});
  EXPECT_NE(
      json.out.find("{\"record\":\"transaction\",\"account_name\":\"JONES\",\"film_title\":\"Cobra\",\"type\":\"L\","
                    "\"date\":\"2025-12-04\",\"removed_customer\":true,\"customer_record\":" +
                    at + "}\n"),
      std::string::npos)
      << json.out;
  // The SQLite export gets the same names. Here the removed JONES has the highest id, after both
  // live customers, and removed is 1 only for him.
  const std::string db_path = dir.path() + "/shop.db";
  ASSERT_EQ(run(export_command, {dir.path(), "--format", "sqlite", db_path}).status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(text(db, "SELECT account_name, full_name, removed FROM customers ORDER BY id"),
            "BAKER|Bo Baker|0\nSMITH|John Smith|0\nJONES|Ann Jones|1\n");
  sqlite3_close(db);

  // With removed.dat gone, nothing names JONES's rows. The table then shows the record's position
  // in parentheses, and JSON gives a null account name, rather than borrowing BAKER's name from
  // the reused record.
  ASSERT_EQ(unlink((dir.path() + "/removed.dat").c_str()), 0);
  const run_result bare = report({"out"});
  EXPECT_NE(bare.out.find("\n(record " + at + ")         Cobra                04.12.25\n"), std::string::npos)
      << bare.out;
  const run_result bare_json = run(export_command, {dir.path(), "transactions"});
  EXPECT_NE(
      bare_json.out.find("{\"record\":\"transaction\",\"account_name\":null,\"film_title\":\"Cobra\",\"type\":\"L\","
                         "\"date\":\"2025-12-04\",\"removed_customer\":true,\"customer_record\":" +
                         at + "}\n"),
      std::string::npos)
      << bare_json.out;
}

// Alien, 10 days out, and the two loans without a usable date are overdue. Brazil, out 2 days, is
// under the default limit of 3 days. Eraser has come back.
TEST_F(BookTest, OverdueLoansOldestFirstWithNameAndAddress) {
  const recpos smith = add_customer({"SMITH", "John Smith", "1 High Street"});
  const recpos jones = add_customer({"JONES", "Ann Jones", "2 Low Road"});
  add_transaction(smith, "Alien", 'L', days_ago(10));
  add_transaction(smith, "Brazil", 'L', days_ago(2));   // not yet overdue
  add_transaction(jones, "Cobra", 'L', TEMPLATE_DATE);  // a date left at the template
  add_transaction(jones, "Dune", 'L', 0);               // 00.00.00: no date at all
  add_transaction(jones, "Eraser", 'L', days_ago(4));
  add_transaction(jones, "Eraser", 'R', days_ago(1));
  close_files();
  // For a template date, the Days column counts from 1980-01-01 to today, so the expected row must
  // be built at run time.
  const std::int64_t since1980 = day_number(today()) - day_number({1980, 1, 1});
  const run_result r = report({"overdue"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Days is right-aligned in five columns, matching the %5lld below. A date of 00.00.00 shows "?"
  // instead, having no day to count from.
  char row[160];
  std::snprintf(row, sizeof row, "01.01.80  %5lld Cobra                Ann Jones            2 Low Road\n",
                static_cast<long long>(since1980));
  // Oldest first: the row with no date at all comes first, then the template date, then real
  // dates.
  EXPECT_EQ(r.out,
            "Out since  Days Film Title           Customer             Address\n"
            "--------- ----- -------------------- -------------------- --------------------\n"
            "00.00.00      ? Dune                 Ann Jones            2 Low Road\n" +
                std::string(row) + shop_date(days_ago(10)) +
                "     10 Alien                John Smith           1 High Street\n"
                "3 titles out more than 3 days\n");
  // With --days 7, Alien (10 days) stays in the report; Brazil (2 days) is left out.
  const run_result week = report({"overdue", "--days", "7"});
  EXPECT_EQ(week.out.find("Brazil"), std::string::npos);
  EXPECT_NE(week.out.find("Alien"), std::string::npos);
  // --days=1 is the same option written with an equals sign; Brazil's 2 days now exceed the limit.
  // A limit that is not a number ends with status 2.
  const run_result day = report({"overdue", "--days=1"});
  EXPECT_NE(day.out.find("Brazil"), std::string::npos) << day.out;
  EXPECT_EQ(report({"overdue", "--days", "x"}).status, 2);
}

// "alien" finds both "Alien" and "ALIEN", which differ only in letter case. SMITH's R follows his
// L in his list, so the history places it above the loan despite its template date. JONES's later
// loan tops the history and is the only copy out.
TEST_F(BookTest, TitleShowsWhoHasItThenItsHistoryNewestFirst) {
  const recpos smith = add_customer({"SMITH", "John Smith"});
  const recpos jones = add_customer({"JONES", "Ann Jones"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 11, 25));
  add_transaction(smith, "Alien", 'R', TEMPLATE_DATE);  // after the loan, whatever its date
  add_transaction(jones, "ALIEN", 'L', packed_date(5, 11, 25));
  add_transaction(jones, "Brazil", 'L', packed_date(6, 11, 25));
  close_files();
  const run_result r = report({"title", "alien"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Out now:\n"
            "Account              Name                 Out since\n"
            "-------------------- -------------------- ---------\n"
            "JONES                Ann Jones            05.11.25\n"
            "1 copy out\n"
            "\n"
            "History, newest first:\n"
            "Date      Type Account              Name\n"
            "--------- ---- -------------------- --------------------\n"
            "05.11.25  L    JONES                Ann Jones\n"
            "01.01.80  R    SMITH                John Smith\n"
            "01.11.25  L    SMITH                John Smith\n"
            "3 loans and returns of Alien\n");
  // The first JSON line is the copy out now, as a record of type "out"; the history records
  // follow.
  const run_result json = report({"title", "Alien", "--format", "json"});
  EXPECT_EQ(json.out.substr(0, json.out.find('\n')),
            "{\"record\":\"out\",\"account_name\":\"JONES\",\"full_name\":\"Ann Jones\",\"date\":\"2025-11-05\","
            "\"removed_customer\":false,\"film_title\":\"Alien\"}");
}

// Takings price each loan at the video's current charge. On 1 December "alien" and the lower-case
// 'l' loan of Brazil both count: 2.50 + 1.75 = 4.25. On 2 December Cobra has been removed and Dune
// was never a video, so both loans count but bring 0.00 and appear under Not found. The return of
// Brazil brings nothing.
TEST_F(BookTest, TakingsPerDayCountAVanishedTitleAsNothing) {
  add_video({"Alien", "SF", 1, 0, 2.5});
  add_video({"Brazil", "Drama", 1, 0, 1.75});
  add_video({"Cobra", "Action", 1, 0, 3.0});
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_transaction(smith, "alien", 'L', packed_date(1, 12, 25));
  add_transaction(smith, "Brazil", 'l', packed_date(1, 12, 25));
  add_transaction(smith, "Brazil", 'R', packed_date(2, 12, 25));  // returns bring nothing
  add_transaction(smith, "Cobra", 'L', packed_date(2, 12, 25));
  add_transaction(smith, "Dune", 'L', packed_date(2, 12, 25));
  remove_video("Cobra");
  close_files();
  const run_result r = report({"takings"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Priced at today's rental charges: the files keep no charge per loan, so a charge\n"
            "changed since a loan changes what that loan shows here.\n"
            "Date       Loans    Takings Not found\n"
            "--------- ------ ---------- ---------\n"
            "01.12.25       2       4.25         0\n"
            "02.12.25       2       0.00         2\n"
            "total: 4 loans, 4.25\n"
            "\n"
            "2 loans of a title that is no longer a video, not priced (counted 0, under Not found):\n"
            "Date      Account              Film Title\n"
            "--------- -------------------- --------------------\n"
            "02.12.25  SMITH                Cobra\n"
            "02.12.25  SMITH                Dune\n");
  const run_result json = report({"takings", "--format", "json"});
  // Each loan that cannot be priced gets a JSON record of its own, with the date, the account and
  // the title.
  EXPECT_NE(json.out.find("{\"record\":\"not_priced\",\"date\":\"2025-12-02\",\"account_name\":\"SMITH\","
                          "\"film_title\":\"Dune\",\"removed_customer\":false}\n"),
            std::string::npos)
      << json.out;
  // --from and --to bound the days, inclusively, and take either date spelling. An impossible date
  // such as 31.02.25 ends with status 2.
  const run_result csv = report({"takings", "--from", "2025-12-02", "--format", "csv"});
  EXPECT_EQ(csv.out, "date,loans,takings,titles_not_found\r\n2025-12-02,2,0.00,2\r\n");
  EXPECT_EQ(report({"takings", "--to", "01.12.25", "--format", "csv"}).out,
            "date,loans,takings,titles_not_found\r\n2025-12-01,2,4.25,0\r\n");
  EXPECT_EQ(report({"takings", "--from", "31.02.25"}).status, 2);
}

// Stored titles are in the screens' single-byte code page and are printed in UTF-8. The search
// compares letters without case or accents, so AMELIE finds Amélie but not Alien.
TEST_F(BookTest, SearchIgnoresCaseAndAccents) {
  add_video({"Am\x82lie", "Comedy"});  // 0x82: e acute
  add_video({"Caf\x82 Noir", "Drama"});
  add_video({"Alien", "SF"});
  add_customer({"JOS\x90",
                "Jos\x82 Garc\xa1"
                "a",
                "Paris"});
  add_customer({"SMITH", "John Smith"});
  close_files();
  const run_result r = run(search_command, {dir.path(), "AMELIE"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kind     Title or account     Category or name     Address\n"
            "-------- -------------------- -------------------- --------------------\n"
            "video    Amélie               Comedy\n"
            "1 video, 0 customers\n");
  // A single "e" finds every title and name that holds an e, accented or not, in any case. Videos
  // are listed before customers.
  const run_result e = run(search_command, {dir.path(), "e", "--format", "csv"});
  EXPECT_EQ(e.out,
            "kind,key,name,address1\r\n"
            "video,Alien,SF,\r\n"
            "video,Amélie,Comedy,\r\n"
            "video,Café Noir,Drama,\r\n"
            "customer,JOSÉ,José García,Paris\r\n");
  // The search reaches the customer's full name as well; "garcía" matches the stored García.
  EXPECT_NE(run(search_command, {dir.path(), "garcía"}).out.find("customer JOSÉ"), std::string::npos);
  // A search that finds nothing still prints the count line, "0 videos, 0 customers". Empty search
  // text is refused with status 2.
  EXPECT_NE(run(search_command, {dir.path(), "zzz"}).out.find("\n0 videos, 0 customers\n"), std::string::npos);
  EXPECT_EQ(run(search_command, {dir.path(), ""}).status, 2);
  // Accents written as a letter and a combining mark match as composed ones.
  for (const char* decomposed : {"Ame\xcc\x81lie", "AME\xcc\x81LIE", "ame\xcc\x81\xcc\x80lie"})
    EXPECT_NE(run(search_command, {dir.path(), decomposed}).out.find("video    Amélie"), std::string::npos)
        << decomposed;
  // Text in another encoding is refused, not silently unmatched.
  for (const char* not_utf8 : {"Am\xe9lie", "\xc3", "\xc0\xa9", "\xed\xa0\x80", "caf\xe9"}) {
    // The check is on the start of stderr only, so the message can go on to say more.
    const run_result bad = run(search_command, {dir.path(), not_utf8});
    EXPECT_EQ(bad.status, 2) << not_utf8;
    EXPECT_EQ(bad.err.rfind("videoshop-admin search: the search text is not UTF-8", 0), 0u) << bad.err;
  }
}

// Returns the first column of the first row, or -1 when the query yields no row; a statement that
// fails to prepare is recorded as a test failure.
int count(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
  const int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

// Joins columns with '|' and ends each row with a newline, writing NULL for a null column, so a
// whole result can be compared as one string.
std::string text(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const auto* t = sqlite3_column_text(s, i);
      out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out += "\n";
  }
  sqlite3_finalize(s);
  return out;
}

// The old bytes at the target path are replaced by a fresh database; no error is expected over the
// file that already exists.
TEST_F(RemovedCustomer, SqliteHoldsTheWholeShopWithItsLinks) {
  close_files();
  const std::string db_path = dir.path() + "/shop.db";
  write_file(db_path, {'o', 'l', 'd'});  // replaced
  const run_result r = run(export_command, {dir.path(), "--format", "sqlite", db_path});
  EXPECT_EQ(r.status, 0) << r.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The video was added without a release date, so it carries the template date and exports as
  // 1980-01-01.
  EXPECT_EQ(text(db, "SELECT title, category, copies, in_stock, rental_charge, release_date FROM videos"),
            "Alien|SF|1|0|2.5|1980-01-01\n");
  // record is NULL for a live customer and holds the freed position for a removed one.
  EXPECT_EQ(text(db, "SELECT account_name, full_name, address1, removed, record FROM customers ORDER BY id"),
            "SMITH|John Smith|1 High Street|0|NULL\n"
            "JONES|Ann Jones|2 Low Road|1|" +
                std::to_string(jones) + "\n");
  // seq numbers each customer's rows from 1 in list order. JONES's Brazil and Cobra rows have a
  // null video_id, as neither is a video, and the LEFT JOIN keeps them.
  EXPECT_EQ(text(db,
                 "SELECT c.account_name, t.seq, t.film_title, t.type, t.date, v.title FROM transactions t "
                 "JOIN customers c ON c.id = t.customer_id LEFT JOIN videos v ON v.id = t.video_id "
                 "ORDER BY t.customer_id, t.seq"),
            "SMITH|1|Alien|L|2025-12-02|Alien\n"
            "JONES|1|Brazil|L|2025-12-01|NULL\n"
            "JONES|2|Brazil|R|2025-12-03|NULL\n"
            "JONES|3|Cobra|L|2025-12-04|NULL\n");
  // transactions has two foreign keys, one to customers and one to videos, and foreign_key_check
  // finds no row that breaks them.
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_foreign_key_list('transactions')"), 2);
  EXPECT_EQ(text(db, "PRAGMA foreign_key_check"), "");
  sqlite3_close(db);
  // SQLite output needs a file name, and a path in a directory that does not exist is refused;
  // both end with status 2.
  EXPECT_EQ(run(export_command, {dir.path(), "--format", "sqlite"}).status, 2) << "no file named";
  EXPECT_EQ(run(export_command, {dir.path(), "--format", "sqlite", dir.path() + "/no/such/dir/x.db"}).status, 2);
}

// JONES's record freed, reused by BAKER, freed again: two lists that
// name the same record, each kept apart, the names on the record only on
// the last holder's list.
TEST_F(RemovedCustomer, TwoRemovedHoldersOfOneRecordKeepTheirOwnLists) {
  // The second removal frees the same record again. The out report still shows only JONES's Cobra,
  // because BAKER returned Alien.
  const recpos baker = add_customer({"BAKER", "Bo Baker"});
  ASSERT_EQ(baker, jones) << "the freed record is reused";
  add_transaction(baker, "Alien", 'L', packed_date(5, 12, 25));
  add_transaction(baker, "Alien", 'R', packed_date(6, 12, 25));
  remove_customer("BAKER");
  close_files();
  const std::string at = std::to_string(jones);
  const run_result r = report({"out"});
  EXPECT_EQ(r.out,
            "Account              Film Title           Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                Alien                02.12.25\n"
            "(JONES)              Cobra                04.12.25\n"
            "2 titles out\n"
            "(...): a removed customer, whose transactions are still on file\n");
  // The CSV gives both removed customers' rows the same customer_record, each under its own
  // account name.
  const run_result csv = run(export_command, {dir.path(), "--format", "csv", "transactions"});
  EXPECT_EQ(csv.out,
            "account_name,film_title,type,date,removed_customer,customer_record\r\n"
            "SMITH,Alien,L,2025-12-02,false,\r\n"
            "JONES,Brazil,L,2025-12-01,true," +
                at +
                "\r\n"
                "JONES,Brazil,R,2025-12-03,true," +
                at +
                "\r\n"
                "JONES,Cobra,L,2025-12-04,true," +
                at +
                "\r\n"
                "BAKER,Alien,L,2025-12-05,true," +
                at +
                "\r\n"
                "BAKER,Alien,R,2025-12-06,true," +
                at + "\r\n");
  // Removals made before removed.dat was kept: the freed record names only
  // its last holder's list.
  const auto book = read_file(dir.path() + "/removed.dat");
  // Without removed.dat, the freed record's names are BAKER's, and only the record's position is
  // left to show for JONES's rows.
  ASSERT_EQ(unlink((dir.path() + "/removed.dat").c_str()), 0);
  EXPECT_NE(report({"out"}).out.find("\n(record " + at + ")         Cobra                04.12.25\n"),
            std::string::npos);
  // Putting the book back gives the SQLite export two removed customers that share one record
  // position, each with its own list of transactions.
  write_file(dir.path() + "/removed.dat", book);
  const std::string db_path = dir.path() + "/shop.db";
  ASSERT_EQ(run(export_command, {dir.path(), "--format", "sqlite", db_path}).status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(text(db,
                 "SELECT c.account_name, c.removed, c.record, group_concat(t.film_title || ' ' || t.type, ', ') "
                 "FROM customers c JOIN transactions t ON t.customer_id = c.id GROUP BY c.id ORDER BY c.id"),
            "SMITH|0|NULL|Alien L\n"
            "JONES|1|" +
                at +
                "|Brazil L, Brazil R, Cobra L\n"
                "BAKER|1|" +
                at + "|Alien L, Alien R\n");
  sqlite3_close(db);
}

// A rental charge's 8 bytes may hold no number (NaN, infinity): no data
// form carries it as one, the tables show "?" and the SQLite export holds
// NULL.
TEST_F(BookTest, AChargeThatIsNoNumberIsNullNotText) {
  // The same 8 bytes are overwritten by each pattern in turn, and every output form is checked
  // anew on each pass.
  const recpos alien = add_video({"Alien", "SF", 1, 0, 2.5});
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 12, 25));
  close_files();
  const std::vector<std::vector<u8>> no_numbers = {std::vector<u8>(8, 0xFF),         // NaN
                                                   {0, 0, 0, 0, 0, 0, 0xF0, 0x7F},   // +infinity
                                                   {0, 0, 0, 0, 0, 0, 0xF0, 0xFF}};  // -infinity
  for (const auto& bytes : no_numbers) {
    patch_file(dir.path() + "/video.dat", alien + 30, bytes);
    const run_result json = run(export_command, {dir.path(), "videos"});
    EXPECT_NE(json.out.find("\"rental_charge\":null,"), std::string::npos) << json.out;
    EXPECT_EQ(run(export_command, {dir.path(), "--format", "csv", "videos"}).out,
              "title,category,copies,in_stock,rental_charge,release_date\r\nAlien,SF,1,0,,1980-01-01\r\n");
    EXPECT_NE(report({"videos"})
                  .out.find("\nAlien                SF                        1        0   1         ? 01.01.80\n"),
              std::string::npos)
        << report({"videos"}).out;
    EXPECT_NE(report({"videos", "--format", "json"}).out.find("\"rental_charge\":null,"), std::string::npos);
    const run_result takings = report({"takings"});
    // A total that includes an unpriceable charge prints "?" and never the "nan" or "inf" that
    // printf would give.
    EXPECT_NE(takings.out.find("total: 1 loan, ?\n"), std::string::npos) << takings.out;
    EXPECT_EQ(takings.out.find("nan"), std::string::npos) << takings.out;
    EXPECT_EQ(takings.out.find("inf"), std::string::npos) << takings.out;
    const std::string db_path = dir.path() + "/shop.db";
    const run_result db_run = run(export_command, {dir.path(), "--format", "sqlite", db_path});
    ASSERT_EQ(db_run.status, 0) << db_run.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(text(db, "SELECT title, rental_charge FROM videos"), "Alien|NULL\n");
    sqlite3_close(db);
  }
}

// The parentheses mark a removed customer in the text table only; CSV and
// JSON carry the names as stored, with removed_customer beside, as export
// does, and null where the freed record no longer holds them.
TEST_F(RemovedCustomer, DataCarriesNamesWithoutTheTablesMarks) {
  // Each case must hold its wanted text and neither parenthesised name, since the parentheses are
  // only the text table's mark.
  close_files();
  struct data_case {
    std::vector<std::string> args;
    const char* wanted;
  };
  const std::vector<data_case> cases = {
      {{"out", "--format", "json"},
       "{\"record\":\"out\",\"account_name\":\"JONES\",\"film_title\":\"Cobra\",\"date\":\"2025-12-04\","
       "\"removed_customer\":true}\n"},
      {{"out", "--format", "csv"}, "\r\nJONES,Cobra,2025-12-04,true\r\n"},
      {{"customers", "--format", "csv"}, "\r\nJONES,Ann Jones,2 Low Road,3,true\r\n"},
      {{"overdue", "--format", "json"},
       "\"full_name\":\"Ann Jones\",\"address1\":\"2 Low Road\",\"account_name\":\"JONES\","},
      {{"title", "Brazil", "--format", "json"},
       "{\"record\":\"history\",\"date\":\"2025-12-03\",\"type\":\"R\",\"account_name\":\"JONES\","
       "\"full_name\":\"Ann Jones\",\"removed_customer\":true,\"film_title\":\"Brazil\"}\n"},
  };
  for (const auto& c : cases) {
    const run_result r = report(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.wanted), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.out.find("(JONES)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(Ann Jones)"), std::string::npos) << r.out;
  }
  // The text table of customers marks both the account and the full name of a removed customer.
  EXPECT_NE(report({"customers"}).out.find("\n(JONES)              (Ann Jones)"), std::string::npos);
  // The title report is two tables and CSV holds only one, so the request is refused with status 2
  // before anything reaches stdout.
  const run_result title_csv = report({"title", "Brazil", "--format", "csv"});
  EXPECT_EQ(title_csv.status, 2);
  EXPECT_EQ(title_csv.err.rfind("videoshop-admin report: report title is two tables", 0), 0u) << title_csv.err;
  EXPECT_EQ(title_csv.out, "");
}

// report title finds titles as search does (case and accents, any part),
// lists every title found, each with its own history holding every row of
// it, and says "no such title" (status 1) when none holds the text.
TEST_F(BookTest, TitleMatchesAsSearchDoesAndListsEveryMatch) {
  // "amelie" matches "Amélie" (a video and rows) and "AMÉLIE" (rows only), which are stored as
  // different keys and so reported as two titles. It does not match "Amelia". The K row enters the
  // history but no loan count, which the summary line gives apart.
  add_video({"Am\x82lie", "Comedy", 1, 0, 2.0});  // 0x82: e acute
  add_video({"Amelia", "Drama", 1, 1, 1.0});
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_transaction(smith, "AM\x90LIE", 'L', packed_date(1, 12, 25));  // 0x90: E acute, another key
  add_transaction(smith, "Am\x82lie", 'L', packed_date(2, 12, 25));
  add_transaction(smith, "Am\x82lie", 'K', packed_date(3, 12, 25));  // a row of another type: in the history
  close_files();
  const run_result one = report({"title", "amelie"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out,
            "2 titles hold 'amelie'\n"
            "\n"
            "Title: Amélie\n"
            "Out now:\n"
            "Account              Name                 Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                John Smith           02.12.25\n"
            "1 copy out\n"
            "\n"
            "History, newest first:\n"
            "Date      Type Account              Name\n"
            "--------- ---- -------------------- --------------------\n"
            "03.12.25  K    SMITH                John Smith\n"
            "02.12.25  L    SMITH                John Smith\n"
            "1 loan or return of Amélie, and 1 row of another type\n"
            "\n"
            "Title: AMÉLIE\n"
            "Out now:\n"
            "Account              Name                 Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                John Smith           01.12.25\n"
            "1 copy out\n"
            "\n"
            "History, newest first:\n"
            "Date      Type Account              Name\n"
            "--------- ---- -------------------- --------------------\n"
            "01.12.25  L    SMITH                John Smith\n"
            "1 loan or return of AMÉLIE\n");
  // A video no row names is found too, with nothing out.
  const run_result video_only = report({"title", "AMELIA"});
  // A video that no row names is still a title: it is reported with nothing out and an empty
  // history.
  EXPECT_EQ(video_only.status, 0);
  EXPECT_NE(video_only.out.find("0 copies out\n"), std::string::npos) << video_only.out;
  EXPECT_NE(video_only.out.find("0 loans and returns of Amelia\n"), std::string::npos) << video_only.out;
  // When no title holds the text, the status is 1, stdout stays empty and the reason goes to
  // stderr. Search text that is not UTF-8 gives status 2.
  const run_result none = report({"title", "Brazil"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("videoshop-admin report: no such title", 0), 0u) << none.err;
  EXPECT_EQ(report({"title", "Am\xe9lie"}).status, 2) << "not UTF-8";
  const run_result json = report({"title", "amélie", "--format", "json"});
  EXPECT_NE(json.out.find("\"type\":\"K\",\"account_name\":\"SMITH\",\"full_name\":\"John Smith\","
                          "\"removed_customer\":false,\"film_title\":\"Amélie\"}\n"),
            std::string::npos)
      << json.out;
}

// Rows of neither type L nor R are in no loan count: they have a section
// of their own, a blank row left at the end of a list is marked as one,
// and check warns of them without calling the shop damaged.
TEST_F(BookTest, RowsOfAnotherTypeAreListedAndWarnedOf) {
  // K and the blank row are of another type. The lower-case 'r' is not: it is read as a return, as
  // lower-case 'l' reads as a loan elsewhere.
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_transaction(smith, "Alien", 'K', packed_date(1, 12, 25));  // a loan typed K
  add_transaction(smith, "Brazil", 'r', packed_date(2, 12, 25));
  add_transaction(smith, "", ' ', TEMPLATE_DATE);  // the browser's new row, left blank
  close_files();
  const run_result other = report({"other"});
  EXPECT_EQ(other.status, 0) << other.err;
  // A row with an empty title and a blank type is noted as a blank row. Its type column is left
  // empty.
  EXPECT_EQ(other.out,
            "Account              Film Title           Date      Type Note\n"
            "-------------------- -------------------- --------- ---- -------------\n"
            "SMITH                Alien                01.12.25  K\n"
            "SMITH                                     01.01.80       (a blank row)\n"
            "2 rows of another type than L or R\n");
  EXPECT_EQ(report({"other", "--format", "csv"}).out,
            "account_name,film_title,date,type,blank_row,removed_customer\r\n"
            "SMITH,Alien,2025-12-01,K,false,false\r\n"
            "SMITH,,1980-01-01,,true,false\r\n");
  // The JSON out report also carries such rows, as records of type "other_type".
  EXPECT_NE(report({"out", "--format", "json"})
                .out.find("{\"record\":\"other_type\",\"account_name\":\"SMITH\",\"film_title\":\"Alien\""),
            std::string::npos);
  // check reports these rows as a warning only, keeping status 0 and ending with "clean".
  const run_result c = run(check_command, {dir.path()});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("warning: 2 transactions have a type other than L or R (1 a blank row, with no type and no "
                       "title): in no loan or return count; videoshop-admin report other lists them\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("\nclean\n"), std::string::npos) << c.out;
}

// One day on one screen: its loans, returns and takings, the customers
// whose list starts on it, the titles overdue now, then the day's rows.
TEST_F(BookTest, DayShowsTheDaysBusiness) {
  // For 2 December: two loans (Brazil, Dune) and one return (Alien). The takings are Brazil's
  // 1.50, and Dune, no longer a video, is the one not priced. New counts JONES, whose list starts
  // that day. Overdue counts Brazil and Dune, still out now. Eraser's X row goes to the last
  // section.
  add_video({"Alien", "SF", 2, 1, 2.5});
  add_video({"Brazil", "Drama", 1, 1, 1.5});
  const recpos smith = add_customer({"SMITH", "John Smith"});
  const recpos jones = add_customer({"JONES", "Ann Jones"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 12, 25));
  add_transaction(smith, "Alien", 'R', packed_date(2, 12, 25));
  add_transaction(jones, "Brazil", 'L', packed_date(2, 12, 25));
  add_transaction(jones, "Dune", 'L', packed_date(2, 12, 25));  // no longer a video: not priced
  add_transaction(jones, "Eraser", 'X', packed_date(2, 12, 25));
  close_files();
  const run_result r = report({"day", "2025-12-02"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Day         Loans Returns    Takings Not priced   New Overdue\n"
            "---------- ------ ------- ---------- ---------- ----- -------\n"
            "02.12.25        2       1       1.50          1     1       2\n"
            "Takings at today's rental charges; Not priced: loans of a title that is no\n"
            "longer a video.  New: customers whose list starts on this day (the files\n"
            "keep no date a customer was added).  Overdue: titles out now more than 3 days.\n"
            "\n"
            "Account              Name                 Film Title           Type\n"
            "-------------------- -------------------- -------------------- ----\n"
            "JONES                Ann Jones            Brazil               L\n"
            "JONES                Ann Jones            Dune                 L\n"
            "SMITH                John Smith           Alien                R\n"
            "3 loans and returns on 02.12.25\n"
            "\n"
            "Rows of another type than L or R on this day:\n"
            "Account              Film Title           Date      Type Note\n"
            "-------------------- -------------------- --------- ---- -------------\n"
            "JONES                Eraser               02.12.25  X\n"
            "1 row of another type than L or R\n");
  // On 1 December, SMITH's Alien loan is the only loan, and SMITH's list starts there. The overdue
  // count is about today, so it is the same 2 as on any other day.
  EXPECT_EQ(report({"day", "01.12.25", "--format", "csv"}).out,
            "date,loans,returns,takings,loans_not_priced,first_rows,overdue_now\r\n2025-12-01,1,0,2.50,0,1,2\r\n");
  // An impossible date and an extra argument both end with status 2.
  EXPECT_EQ(report({"day", "31.02.25"}).status, 2);
  EXPECT_EQ(report({"day", "01.12.25", "extra"}).status, 2);
}

// A title or name holding control bytes (an escape sequence that would
// set the terminal's title) never reaches a terminal raw: tables show the
// screens' glyphs, CSV and JSON to a file keep every byte.
TEST_F(BookTest, StoredControlBytesAreShownAsTheScreensShowThem) {
  // The same escape sequence is stored as a title, as the title of a row, and at the start of a
  // full name.
  const std::string evil = "\x1b]0;pwned\x07";
  add_video({evil, "SF", 1, 0, 2.0});
  const recpos smith = add_customer({"SMITH",
                                     "\x1b[2J"
                                     "Smith"});
  add_transaction(smith, evil, 'L', packed_date(1, 12, 25));
  close_files();
  // ESC and BEL become visible glyphs; the text between them passes unchanged.
  const std::string shown = "\xe2\x86\x90]0;pwned\xe2\x80\xa2";  // the arrow and the dot of code page 437
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"videos"}, {"customers"}, {"out"}, {"overdue"}, {"title", "pwned"}, {"other"}}) {
    const run_result r = report(args);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << args[0] << ": " << r.out;
    // The customers table shows the full name, whose escape differs from the title's.
    const std::string wanted = args[0] == "customers" ? "\xe2\x86\x90[2JSmith" : shown;
    // Only the presence of the glyphs is skipped for "other": the L row is not of another type, so
    // that report shows no row to hold them.
    if (args[0] != "other") {
      EXPECT_NE(r.out.find(wanted), std::string::npos) << args[0] << ": " << r.out;
    }
  }
  const run_result search = run(search_command, {dir.path(), "pwned"});
  EXPECT_EQ(search.out.find('\x1b'), std::string::npos) << search.out;
  EXPECT_NE(search.out.find(shown), std::string::npos) << search.out;
  // Not a terminal: the data forms keep the bytes (JSON escapes them).
  EXPECT_NE(report({"videos", "--format", "csv"}).out.find("\r\n" + evil + ",SF,"), std::string::npos);
  EXPECT_NE(report({"videos", "--format", "json"}).out.find("\"title\":\"\\u001b]0;pwned\\u0007\""), std::string::npos);
}

// The same rows to a terminal in each form: no control byte of the data
// is written, only the forms' own line ends.
TEST(TerminalText, NoStoredControlByteReachesATerminal) {
  // A 20-byte stored field, padded with spaces, and the same text as a plain string, so both kinds
  // of cell are tried.
  std::array<u8, 20> field{};
  field.fill(' ');
  const std::string evil = "\x1b]0;x\x07\x7f\r\n";
  std::copy(evil.begin(), evil.end(), field.begin());
  for (const table_format f : {table_format::text, table_format::csv, table_format::json}) {
    for (const bool terminal : {true, false}) {
      std::ostringstream os;
      {
        text_out out(os);
        out.terminal = terminal;
        table_writer w(out, f, "r", {{"A", "a", 20}, {"B", "b", 20}});
        // The two ways of writing a row, cell by cell and as a list, must treat control bytes the
        // same.
        w.row().stored(field).value(text_cell(evil)).end();
        w.row({stored_cell(field), text_cell(evil)});
      }
      std::string s = os.str();
      // Every CR LF and LF is removed, the data's own included, so the check rests on the ESC, BEL
      // and DEL bytes.
      for (const char* end : {"\r\n", "\n"})
        for (std::size_t at; (at = s.find(end)) != std::string::npos;) s.erase(at, std::strlen(end));
      // Bytes below 0x20 and DEL are the ones counted.
      const bool controls =
          std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
      // A file gets CSV byte for byte; JSON escapes all but DEL.
      const bool kept = !terminal && f != table_format::text;
      // To a file, CSV keeps all three bytes and JSON keeps the raw DEL, so both show control
      // bytes. The text form and every form sent to a terminal show none.
      EXPECT_EQ(controls, kept) << static_cast<int>(f) << (terminal ? " to a terminal: " : " to a file: ") << s;
    }
  }
}

// removed.dat is appended to, never rewritten: a removal tried again after
// the program ended between the append and the removal appends nothing
// more; an entry cut short by a crash goes with the next append; a
// damaged entry is skipped and said, never read as names.
TEST_F(RemovedCustomer, TheBookOfRemovedCustomersIsCheckedAndAppendedOnce) {
  // Removing JONES in SetUp appended exactly one entry, which holds his position and his whole
  // customer record.
  close_files();
  const std::string path = dir.path() + "/removed.dat";
  auto book = read_file(path);
  ASSERT_EQ(book.size(), static_cast<std::size_t>(RL_ENTRY_LEN));
  const removed_book one = parse_removed_book(book);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0].pos, jones);
  EXPECT_EQ(
      std::string(one.entries[0].record.begin() + C_ACCOUNT_NAME, one.entries[0].record.begin() + C_ACCOUNT_NAME + 5),
      "JONES");
  // The same removal again: nothing more.
  append_removed(AT_FDCWD, jones, one.entries[0].record, 1765600100);
  EXPECT_EQ(read_file(path), book);
  // A torn entry at the end (its removal was never made) goes.
  std::vector<u8> torn = book;
  // A whole entry followed by the first 50 bytes of another: the tail is the append a crash cut
  // short.
  torn.insert(torn.end(), book.begin(), book.begin() + 50);
  write_file(path, torn);
  EXPECT_TRUE(parse_removed_book(torn).cut_short);
  // The cut entry's removal never happened, so it is no damage and the report ends with status 0.
  EXPECT_EQ(report({"out"}).status, 0) << "a cut entry is no damage: its removal never happened";
  std::array<u8, CUSTOMER_LEN> other = one.entries[0].record;
  other[C_FULL_NAME] = 'X';
  // The next append replaces the cut tail, leaving exactly two whole entries.
  append_removed(AT_FDCWD, jones, other, 1765600200);
  const auto two = read_file(path);
  EXPECT_EQ(two.size(), static_cast<std::size_t>(2 * RL_ENTRY_LEN));
  EXPECT_EQ(parse_removed_book(two).entries.size(), 2u);
  // A flipped bit in an entry before the end (here an append cut short
  // follows it): the entry is skipped, and the readers say so.  (The last
  // entry alone would read as one a power cut tore, its removal never made.)
  write_file(path, torn);
  // This changes the first entry's stored account name. The torn tail after it stops the damaged
  // entry from being taken as the last one, which would read as a cut append and not as damage.
  patch_file(path, RL_RECORD + C_ACCOUNT_NAME, {'K'});
  const run_result r = report({"out"});
  // The report goes on with status 1 and says how many entries it skipped.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("removed.dat: 1 entry damaged, skipped"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("KONES"), std::string::npos) << r.out;
  // The damaged name is never shown. JONES still appears, named by his freed record in
  // customer.dat.
  EXPECT_NE(r.out.find("(JONES)"), std::string::npos) << "named by its freed record still: " << r.out;
}

// The program ended after removed.dat's entry and before the removal: the
// customer is still live, and the entry names none of its rows.
TEST_F(BookTest, AnEntryWhoseRemovalNeverCameNamesNoRows) {
  // The entry is appended while SMITH is still live, as when the program stops between the append
  // and the removal.
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 12, 25));
  std::array<u8, CUSTOMER_LEN> rec{};
  read_at(shop_files(), CUSTOMER_DAT, smith, rec.data(), CUSTOMER_LEN);
  append_removed(AT_FDCWD, smith, rec, 1765600000);
  close_files();
  const run_result r = report({"out"});
  EXPECT_EQ(r.status, 0) << r.err;
  // SMITH is shown as live, with no parentheses: an entry names rows only once its customer's
  // record has been freed.
  EXPECT_EQ(r.out,
            "Account              Film Title           Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                Alien                01.12.25\n"
            "1 title out\n");
}

// report videos counts the copies out by the book, titles matched as keys
// are (letters in either case), live and removed customers alike, and
// marks a title whose hand-kept count says otherwise.
TEST_F(BookTest, VideosSetTheBooksCopiesOutBesideTheHandKeptCount) {
  // Out counts loans not returned. Titles match in either letter case, and 'l' counts as a loan.
  // Alien: 2 out. Brazil: lent and returned, 0 out. Cobra: 1 out, while Copies less In stock is 1
  // - 1 = 0, so it is marked "!".
  add_video({"Alien", "SF", 2, 0, 2.5});
  add_video({"Brazil", "Drama", 1, 1, 1.5});
  add_video({"Cobra", "Action", 1, 1, 3.0});
  const recpos smith = add_customer({"SMITH", "John Smith"});
  const recpos jones = add_customer({"JONES", "Ann Jones"});
  add_transaction(smith, "ALIEN", 'L', packed_date(1, 12, 25));
  add_transaction(jones, "alien", 'l', packed_date(1, 12, 25));
  add_transaction(jones, "Brazil", 'L', packed_date(1, 12, 25));
  add_transaction(jones, "BRAZIL", 'R', packed_date(2, 12, 25));
  add_transaction(smith, "cobra", 'L', packed_date(2, 12, 25));  // out, yet In stock says 1 of 1
  // Removing SMITH leaves his Alien and Cobra loans in the count.
  remove_customer("SMITH");                                      // a removed customer's loans still count
  close_files();
  const run_result r = report({"videos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Title                Category             Copies In stock   Out  Charge Released\n"
            "-------------------- -------------------- ------ -------- ----- ------- --------\n"
            "Alien                SF                        2        0   2      2.50 01.01.80\n"
            "Brazil               Drama                     1        1   0      1.50 01.01.80\n"
            "Cobra                Action                    1        1   1 !    3.00 01.01.80\n"
            "3 videos\n"
            "Out: the copies the transactions have out (loans not returned)\n"
            "!: 1 title whose Copies less In stock is not Out\n");
  // The CSV holds the mismatch as a true column after Out, where the text table uses "!".
  EXPECT_NE(report({"videos", "--format", "csv"}).out.find("\r\nCobra,Action,1,1,1,true,3.00,1980-01-01\r\n"),
            std::string::npos);
}

}  // namespace
