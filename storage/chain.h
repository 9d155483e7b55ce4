#pragma once
// Owner chains: the children of one owner record (a customer's
// transactions) on a doubly linked list through the child file, whose
// ends are kept in the owner record.  Both operations change the caller's
// buffers and write only neighbours' 4-byte link fields, within the
// caller's step; writing the child and the owner back is the caller's job.
#include <span>

#include "storage/record.h"

// child_links, 12 bytes at links_off in a child record.
inline constexpr int LINK_OWNER = 0;
inline constexpr int LINK_NEXT = 4;
inline constexpr int LINK_PREV = 8;
// chain_head, 8 bytes at head_off in an owner record.
inline constexpr int HEAD_FIRST = 0;
inline constexpr int HEAD_LAST = 4;

// chain_append reads the owner's last child and the one before it first:
// ends of which only one names a child, a last child of another owner,
// with a next, or not the next of the child before it end the program
// with the consistency message before anything is written.
void chain_append(const record_file& f, recpos child_pos, u8* child_links, int links_off, recpos owner_pos,
                  u8* chain_head);
void chain_unlink(const record_file& f, recpos child_pos, u8* child_links, int links_off, u8* chain_head);

// Before a child is cut out of its owner's chain, or a neighbour is
// relinked around it: the owner's chain, walked from its first child along
// chain_next, must reach the child through children that name this owner
// and link back to the one before, and the child's own next must link back
// to it (or the child be the owner's last).  A child that another
// customer's chain or head also names fails this, and cutting it out of
// one chain would leave the other naming a freed record.  Reads only;
// otherwise the fatal consistency message.
void check_on_owner_chain(const record_file& f, recpos child_pos, int links_off, recpos owner_pos,
                          const u8* chain_head);

// A new child stored last on its owner's chain, as one step, as the
// browser adds an owner's first child and videoshop-admin import adds a
// customer's transactions: the record placed (a freed one first) and
// linked last on the child file's chain, linked last on the owner's
// chain, written whole, and the owner's chain ends written.  chain_head
// is the owner's, in the caller's copy of the owner record, and is
// updated; it is checked as chain_append checks it, before the record is
// placed.  Returns the child's position.
recpos store_child_last(const record_file& child_file, std::span<u8> child, int links_off,
                        const record_file& owner_file, recpos owner_pos, u8* chain_head, int head_off);
