#pragma once
// The kinds of record videoshop-admin import makes, their columns (by
// export's names, and the screens' labels), and a row made into a record
// as the program stores one typed at the counter.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "admin/import/import_source.h"
#include "storage/disk/layout.h"

enum class value_kind { text, count, amount, date, type_char, flag, ignored };

struct import_column {
  const char* name;
  value_kind kind;
  int off;                      // in the record; -1: not stored there
  const char* label = nullptr;  // the screens' label, where matching by name does not find it
};

struct kind_spec {
  const char* word;    // videos
  const char* record;  // video: JSON's "record", and in messages
  std::vector<import_column> columns;
  const data_layout* layout;
  std::span<const u8> blank;  // a new record, as the counter starts one
};

extern const kind_spec VIDEOS, CUSTOMERS, TRANSACTIONS;

// The kind a command-line word names (videos), or none.
const kind_spec* kind_named(const std::string& word);

// What a header is matched against: the columns' names, and their labels.
std::vector<std::string> column_names(const kind_spec& kind);
std::vector<std::vector<std::string>> column_labels(const kind_spec& kind);

// What a row holds, made into the record; the account of a transaction
// in account.  "" or the reason the row is refused.  decimal_comma: an
// amount may be written 2,50 (a ';'-separated file).
std::string make_record(const kind_spec& kind, const import_row& row, std::span<u8> rec,
                        std::array<u8, KEY_LEN>& account, bool& removed, int year, bool decimal_comma);
