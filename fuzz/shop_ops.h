#pragma once
// The storage operations the fuzzing targets make on the shop that
// screens/shop_files.h names, each as the screens make it: a record stored
// with its index entry, found, written back, removed; a customer's
// transactions appended and unlinked.
#include <span>

#include "storage/disk/bytes.h"
#include "storage/record.h"

// Both return the record's position, or NIL when its key was taken.
recpos store_video(int n);
recpos store_customer(int n);
// NIL when the key is not in the index; rec gets the record.
recpos find_video(int n, std::span<u8> rec);
recpos find_customer_named(int n, std::span<u8> rec);
void remove_video_named(int n);
void remove_customer_named(int n);
// Changes a field outside the key and writes the record back.
void touch_video(int n, u8 value);

// Through the storage calls directly: only for building a valid shop.
void append_transaction(int customer, int n);
void unlink_first_transaction(int customer);

// The customer's transactions in the record browser, as the transaction
// screens open it (edit: Enter Transactions; otherwise Display), with the
// scripted console's keys.  false when the customer is not found.
bool browse_transactions(int customer, bool edit);
