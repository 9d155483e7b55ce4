#pragma once
// The journal's one reader.  The program's start-up, `videoshop-admin
// check` and `repair` all read a log through read_log, so they agree on
// what it holds.  The layout is in storage/log/log_format.h; the protocol
// that writes it in storage/log/log_writer.cpp.
#include <span>

#include "storage/disk/fault.h"
#include "storage/disk/io.h"
#include "storage/log/decoded_log.h"

// Classifies an image: none, committed, damaged, too_large or old_format.
// files: how many files the set has; an entry naming another is damage.
// The log holds a copy of the image, which its entries are views of.
decoded_log decode_log(std::span<const u8> image, int files);

// The one reader: the journal open at jfd, read whole (bounded), decoded,
// and tied to the files open at fds (fit_log, storage/log/log_fit.h): a
// log with changes that does not fit them exactly is foreign (its entries
// kept, for repair).
decoded_log read_log(int jfd, std::span<const int> fds, file_reader& io);

// The refusal start-up gives a log in this state (journal_unopenable for
// a state it makes again or has nothing to do with).
fatal_kind journal_refusal(log_state state);
