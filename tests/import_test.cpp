// videoshop-admin import: what export writes comes back byte for byte,
// rows are stored as the program stores them, and a bad row is refused
// with its line and nothing of it stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/import_command.h"
#include "tests/support/command_run.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// A shop with text to escape (accents, a comma, quotes, a control code),
// an amount, dates of two centuries and no date, a customer with no
// transactions, and types other than L and R.
struct ImportTest : testing::Test {
  temp_dir dir;
  void SetUp() override {
    open_file_set files;
    add_video({"Caf\x82 Noir", "Drama, old", 3, 2, 2.5, packed_date(26, 11, 42)});
    add_video({"Alien", "SF", 1, 0, 10.0, packed_date(1, 2, 80)});
    add_video({"\"Quoted\"",
               "a\x01"
               "b",
               99, 99, 99.99, 0});
    add_video({"zulu", "", 0, 0, 0.1, packed_date(29, 2, 24)});
    const recpos jose = add_customer({"JOS\x90",
                                      "Jos\x82 Garc\xa1"
                                      "a",
                                      "1 \"Rue\" Haute", "Paris", ""});
    add_customer({"nobody", "No One"});
    const recpos ann = add_customer({"Ann", "Ann A", "a", "b", "c"});
    add_transaction(jose, "Caf\x82 Noir", 'L', packed_date(26, 11, 42));
    add_transaction(jose, "Alien", 'R', packed_date(27, 11, 42));
    add_transaction(ann, "Alien", 'L', packed_date(1, 1, 26));
    add_transaction(ann, "zulu", 'k', 0);
    add_transaction(jose, "zulu", ' ', packed_date(2, 1, 99));
  }
  std::string sub(const std::string& n) const { return dir.path() + "/" + n; }
  std::string exported(const std::string& shop, const std::string& format, const std::string& what) {
    const run_result r = run(export_command, {shop, "--format", format, what});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  run_result import(const std::string& shop, const std::string& what, const std::string& file,
                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {shop, what, file};
    args.insert(args.end(), more.begin(), more.end());
    return run(import_command, args);
  }
};

TEST_F(ImportTest, ExportImportIntoAnEmptyShopExportIsByteIdentical) {
  files_to_disk();
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string fresh = sub("fresh-" + format);  // made by import
    for (const std::string what : {"videos", "customers", "transactions"}) {
      const std::string text = exported(dir.path(), format, what);
      write_file(sub(what + "." + format), std::vector<u8>(text.begin(), text.end()));
      const run_result r = import(fresh, what, sub(what + "." + format));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    for (const std::string what : {"videos", "customers", "transactions"})
      EXPECT_EQ(exported(fresh, format, what), exported(dir.path(), format, what)) << what;
    EXPECT_EQ(run(check_command, {fresh}).status, 0) << run(check_command, {fresh}).out;
  }
  // One JSON export of everything feeds each kind, the other records passed over.
  const std::string all = exported(dir.path(), "json", "all");
  write_file(sub("all.json"), std::vector<u8>(all.begin(), all.end()));
  const std::string one = sub("from-one-file");
  for (const std::string what : {"videos", "customers", "transactions"})
    EXPECT_EQ(import(one, what, sub("all.json")).status, 0);
  EXPECT_EQ(exported(one, "json", "all"), all);
}

TEST_F(ImportTest, APlainCsvNamesItsColumnsInAnyOrderAndTheRestTakeANewRecordsValues) {
  files_to_disk();
  const std::string csv =
      "Notes;x,Rental_Charge,TITLE\n"  // a column not known, names in any case
      "first,4.5,Blade Runner\n"
      "\n"
      "second,,\"Comma, The\"\n";
  write_file(sub("plain.csv"), std::vector<u8>(csv.begin(), csv.end()));
  const run_result r = import(dir.path(), "videos", sub("plain.csv"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("column 'Notes;x' ignored"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("imported 2 videos"), std::string::npos) << r.out;
  const std::string v = exported(dir.path(), "csv", "videos");
  EXPECT_NE(v.find("Blade Runner,,0,0,4.50,1980-01-01\r\n"), std::string::npos) << v;
  EXPECT_NE(v.find("\"Comma, The\",,0,0,0.00,1980-01-01\r\n"), std::string::npos) << v;
}

TEST_F(ImportTest, BadRowsAreRefusedWithTheirLineAndNothingOfThemStored) {
  files_to_disk();
  // The dates hold in any year from 2026 to 2094.
  struct bad_case {
    std::string row;
    std::string says;
  };
  const std::vector<bad_case> cases = {
      {"Bad Date,x,1,1,1.00,2025-02-29", "not a date YYYY-MM-DD of the calendar"},
      {"Not A Date,x,1,1,1.00,yesterday", "not a date"},
      {"Far Future,x,1,1,1.00,2095-01-01", "read back as 1995"},
      {"alien,x,1,1,1.00,", "is in the shop already"},  // Alien, whatever the case
      {"Twice,x,1,1,1.00,", "is in the shop already"},  // the second of two rows
      {"A Title Of Twenty-One,x,1,1,1.00,", "21 characters long; the files keep 20"},
      {"Euro \xE2\x82\xAC,x,1,1,1.00,", "code page 437 does not have"},
      {"Many,x,100,1,1.00,", "copies is '100', not a whole number 0-99"},
      {"Minus,x,-1,1,1.00,", "not a whole number 0-99"},
      {"Cheap,x,1,1,1.234,", "at most two decimals"},
      {"Dear,x,1,1,100.00,", "not an amount 0.00-99.99"},
  };
  std::string csv = "title,category,copies,in_stock,rental_charge,release_date\nTwice,x,1,1,1.00,\n";
  for (const bad_case& c : cases) csv += c.row + "\n";
  csv += "Good One,x,1,1,1.00,2001-02-03\n";
  write_file(sub("bad.csv"), std::vector<u8>(csv.begin(), csv.end()));
  const std::string before = exported(dir.path(), "csv", "videos");
  const run_result r = import(dir.path(), "videos", sub("bad.csv"));
  EXPECT_EQ(r.status, 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string line = sub("bad.csv") + ":" + std::to_string(i + 3) + ": ";
    const std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find(cases[i].says), std::string::npos)
        << cases[i].row << "\n"
        << r.out;
  }
  EXPECT_NE(r.out.find("imported 2 videos"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(cases.size()) + " rows refused, nothing of them stored"), std::string::npos);
  const std::string after = exported(dir.path(), "csv", "videos");
  EXPECT_NE(after.find("Good One,x,1,1,1.00,2001-02-03"), std::string::npos);
  EXPECT_NE(after.find("Twice,x,1,1,1.00,"), std::string::npos);
  EXPECT_EQ(after.size(), before.size() + std::string("Good One,x,1,1,1.00,2001-02-03\r\nTwice,x,1,1,1.00,\r\n").size())
      << after;
  EXPECT_EQ(run(check_command, {dir.path()}).status, 0);
}

// Numbers and dates in every form a row may give them, stored as the
// library's readers would read them: an amount is the double nearest its
// decimal (strtod's), a date packed from its calendar date.  The rows go
// into a new shop, so record i lies at i * 60.
TEST_F(ImportTest, AmountsCountsAndDatesAreStoredAsTheirTextReads) {
  struct form {
    std::string copies, charge, date;
    std::uint16_t packed;
  };
  const std::vector<form> forms = {
      {"0", "0", "1980-01-01", packed_date(1, 1, 80)},
      {"7", "2.5", "2000-02-29", packed_date(29, 2, 0)},
      {"07", ".05", "31.12.99", packed_date(31, 12, 99)},
      {"99", "99.99", "2026-12-31", packed_date(31, 12, 26)},
      {"10", "0.1", "01.02.1999", packed_date(1, 2, 99)},
      {"1", "12.3", "1927-01-09", packed_date(9, 1, 27)},
      {"2", "33.33", "", 0},
  };
  std::string csv = "title,copies,rental_charge,release_date\n";
  for (std::size_t i = 0; i < forms.size(); ++i)
    csv += "T" + std::to_string(i) + "," + forms[i].copies + "," + forms[i].charge + "," + forms[i].date + "\n";
  write_file(sub("forms.csv"), std::vector<u8>(csv.begin(), csv.end()));
  const run_result r = import(sub("new"), "videos", sub("forms.csv"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<u8> data = file_bytes(sub("new/video.dat"));
  ASSERT_EQ(data.size(), forms.size() * VIDEO_LEN);
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const u8* rec = data.data() + i * VIDEO_LEN;
    EXPECT_EQ(rec[V_COPIES], std::stoi(forms[i].copies)) << i;
    const double want = std::strtod(forms[i].charge.c_str(), nullptr);
    EXPECT_EQ(get_f64(rec + V_RENTAL_CHARGE), want) << forms[i].charge;
    EXPECT_EQ(get_u16(rec + V_RELEASE_DATE), forms[i].packed) << forms[i].date;
  }
}

TEST_F(ImportTest, TransactionsNeedTheirCustomerAndOneCharacterOfType) {
  files_to_disk();
  const std::string json =
      "{\"record\":\"transaction\",\"account_name\":\"ann\",\"film_title\":\"Dune\",\"type\":\"L\",\"date\":\"2026-01-"
      "02\"}\n"
      "{\"record\":\"transaction\",\"account_name\":\"GHOST\",\"film_title\":\"Dune\",\"type\":\"L\",\"date\":null}\n"
      "{\"record\":\"transaction\",\"account_name\":\"Ann\",\"film_title\":\"Dune\",\"type\":\"LR\",\"date\":null}\n"
      "{\"record\":\"transaction\",\"account_name\":\"Ann\",\"film_title\":\"Dune\" \"type\":\"L\"}\n"
      "{\"record\":\"transaction\",\"account_name\":null,\"film_title\":\"Gone\",\"type\":\"L\",\"date\":null,"
      "\"removed_customer\":true,\"customer_record\":696}\n";
  write_file(sub("t.json"), std::vector<u8>(json.begin(), json.end()));
  const run_result r = import(dir.path(), "transactions", sub("t.json"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("t.json:2: no customer 'GHOST' in the shop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("t.json:3: type is 'LR', not one character"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("t.json:4: no ',' or '}'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("imported 1 transaction into"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of removed customers passed over"), std::string::npos) << r.out;
  // Last on Ann's list, found whatever the case of the account typed.
  const std::string t = exported(dir.path(), "csv", "transactions");
  EXPECT_NE(t.find("Ann,zulu,k,,false,\r\nAnn,Dune,L,2026-01-02,false,\r\n"), std::string::npos) << t;
  EXPECT_EQ(run(check_command, {dir.path()}).status, 0);
}

// What a spreadsheet writes: the screens' labels, names in any case and
// spacing, a ';'-separated file (as in a comma locale) with decimal
// commas, a byte order mark.  A column that names no field is a notice;
// one that would leave a known field's data behind refuses the file
// before anything is stored.  Each case goes into a shop of its own,
// made by the import; the customers case makes the shop the
// transactions case books into.
TEST_F(ImportTest, HeadersAsSpreadsheetsWriteThem) {
  struct header_case {
    const char* what;
    const char* kind;
    const char* shop;
    std::string text;
    int status;
    std::string err;     // all of standard error
    std::string stored;  // the row export then writes
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<header_case> cases = {
      {"the form's labels", "videos", "labels",
       "Title,Category,Copies,Copies in Stock,Rental Charge,Release Date\nHeat,Crime,3,2,3.50,1995-12-15\n", 0, "",
       "Heat,Crime,3,2,3.50,1995-12-15\r\n"},
      {"odd case, spaces and _", "videos", "odd", " TITLE , in stock,RENTAL_CHARGE,Release_date\nHeat,2,1.5,\n", 0, "",
       "Heat,,0,2,1.50,\r\n"},
      {"; with a decimal comma", "videos", "semicolons", "Title;Copies;Rental Charge\nHeat;1;2,50\n", 0, "",
       "Heat,,1,0,2.50,1980-01-01\r\n"},
      {"a BOM before ;", "videos", "bom", bom + "Title;In Stock;Rental Charge\r\nHeat;4;0,99\r\n", 0, "",
       "Heat,,0,4,0.99,1980-01-01\r\n"},
      {"a column of no field", "videos", "notes", "Title,Notes\nHeat,x\n", 0, "column 'Notes' ignored\n",
       "Heat,,0,0,0.00,1980-01-01\r\n"},
      {"a field's data left behind", "videos", "left", "Title,Rental Charge (EUR)\nHeat,2.50\n", 2,
       "line 1: the column 'Rental Charge (EUR)' is not one import knows, but looks like rental_charge: name it "
       "rental_charge (or leave it out); nothing imported\n",
       ""},
      {"the customer form's labels", "customers", "counter", "Account Name;Full Name;Address\nBOB;Bob Birch;1 Elm St\n",
       0, "", "BOB,Bob Birch,1 Elm St,,\r\n"},
      {"the transaction screen's labels", "transactions", "counter",
       "Account Name;Film Title;Transaction Date;Type (L/R)\nbob;Heat;15.12.26;L\n", 0, "",
       "BOB,Heat,L,2026-12-15,false,\r\n"},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sub("in.csv"), std::vector<u8>(c.text.begin(), c.text.end()));
    const run_result r = import(sub(c.shop), c.kind, sub("in.csv"));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "" : "videoshop-admin import: " + sub("in.csv") + ": " + c.err);
    if (c.status == 2) {
      struct stat st {};
      EXPECT_NE(stat(sub(c.shop).c_str(), &st), 0) << "a shop was made";
      continue;
    }
    const std::string e = exported(sub(c.shop), "csv", c.kind);
    EXPECT_EQ(e.substr(e.find('\n') + 1), c.stored);
  }
}

// A character code page 437 does not have is named, so that it can be
// found in the spreadsheet.
TEST_F(ImportTest, ARefusedCharacterIsNamed) {
  const std::string csv =
      "title\nSm\xC3\xB8rrebr\xC3\xB8"
      "d\n";
  write_file(sub("in.csv"), std::vector<u8>(csv.begin(), csv.end()));
  const run_result r = import(sub("new"), "videos", sub("in.csv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(sub("in.csv") + ":2: title holds '\xC3\xB8' (U+00F8), a character code page 437 does not "
                                       "have\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ImportTest, AFileThatIsNotCsvIsRefusedWhole) {
  files_to_disk();
  const auto before = shop_bytes(dir.path());
  struct not_csv {
    const char* what;
    std::string bytes;
    const char* says;
  };
  const std::vector<not_csv> cases = {
      {"binary", std::string("SQLite format 3\0\0\0", 19), "not text: a NUL byte at line 1"},
      {"no key column", "name,price\nAlien,1\n", "no title column"},
      {"empty", "", "no header row"},
      {"a column named twice", "title,Title\nx,y\n", "named twice"},
  };
  for (const not_csv& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sub("in.csv"), std::vector<u8>(c.bytes.begin(), c.bytes.end()));
    const run_result r = import(dir.path(), "videos", sub("in.csv"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(shop_bytes(dir.path()) == before);
  }
  // A quote that never ends: the rest of the file is one bad row.
  const std::string open_quote = "title\nFine\n\"Never ends\nLost\n";
  write_file(sub("in.csv"), std::vector<u8>(open_quote.begin(), open_quote.end()));
  const run_result r = import(dir.path(), "videos", sub("in.csv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("in.csv:3: a quoted field that never ends"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("imported 1 video "), std::string::npos) << r.out;
}

TEST_F(ImportTest, ADryRunSaysWhatWouldHappenAndStoresNothing) {
  files_to_disk();
  const std::string csv = "title\nNew One\nALIEN\nNew One\n";
  write_file(sub("in.csv"), std::vector<u8>(csv.begin(), csv.end()));
  const auto before = shop_bytes(dir.path());
  const run_result r = import(dir.path(), "videos", sub("in.csv"), {"--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("in.csv:3: a video 'ALIEN' is in the shop already"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in.csv:4: a video 'New One' is in the shop already"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("would import 1 video into"), std::string::npos) << r.out;
  EXPECT_TRUE(shop_bytes(dir.path()) == before);
  // Into a directory that does not exist yet: nothing made.
  EXPECT_EQ(import(sub("none"), "videos", sub("in.csv"), {"--dry-run"}).status, 1);
  struct stat st {};
  EXPECT_NE(stat(sub("none").c_str(), &st), 0);
}

TEST_F(ImportTest, RefusedWhileTheProgramRuns) {
  files_to_disk();
  const std::string csv = "title\nNew One\n";
  write_file(sub("in.csv"), std::vector<u8>(csv.begin(), csv.end()));
  const int held = open(sub("misc.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const run_result r = import(dir.path(), "videos", sub("in.csv"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("videoshop is running"), std::string::npos) << r.err;
  close(held);
}

}  // namespace
