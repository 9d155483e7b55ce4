#pragma once
// The line an operation's fatal error prints, or "" when the operation
// returns: a fatal error unwinds to the caller, so tests read it here.
#include <string>

#include "storage/messages.h"

template <class Op>
std::string fatal_of(Op&& op) {
  try {
    op();
  } catch (const storage_fatal& e) {
    return fatal_text(e);
  }
  return "";
}
