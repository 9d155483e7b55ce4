#pragma once
// Keyed record entry and lookup: a prompt for the key of a new record that
// refuses keys already taken (the bell and a new prompt), and a prompt that
// asks until the user types a key the index holds.  Both leave C_ESC in
// last_command when the user gives up.
#include <span>

#include "storage/btree.h"

// rec holds the new record (links NIL); key is its key field inside rec.
// pos_out gets the new record's position, or NIL on Esc (nothing written).
// The key's index entry, the record and its links are stored as one step.
void add_keyed_record(const keyed_file& f, recpos& pos_out, std::span<u8> rec, std::span<u8> key, int col, int row,
                      int allowed);
// On a hit rec holds the record as stored and pos_out its position.
void find_keyed_record(const keyed_file& f, recpos& pos_out, std::span<u8> rec, std::span<u8> key, int col, int row,
                       int allowed);

// The removal question of the video and customer screens: true only when
// the answer is y or Y.
bool confirm_removal();
