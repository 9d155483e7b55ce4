#pragma once
// Owner chains: the children of one owner record (a customer's
// transactions) on a doubly linked list through the child file, whose
// ends are kept in the owner record.  Both operations change the caller's
// buffers and write only neighbours' 4-byte link fields; writing the child
// and the owner back is the caller's job.
#include "storage/record.h"

// child_links, 12 bytes at links_off in a child record.
inline constexpr int LINK_OWNER = 0;
inline constexpr int LINK_NEXT = 4;
inline constexpr int LINK_PREV = 8;
// chain_head, 8 bytes at head_off in an owner record.
inline constexpr int HEAD_FIRST = 0;
inline constexpr int HEAD_LAST = 4;

// rec_len: the child record size, against which links are checked.
void chain_append(int fd, recpos child_pos, u8* child_links, int links_off, recpos owner_pos, u8* chain_head,
                  int rec_len);
void chain_unlink(int fd, recpos child_pos, u8* child_links, int links_off, u8* chain_head, int rec_len);
