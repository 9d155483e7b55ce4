// child_links (12 bytes inside each child record, at links_off):
//   OFFSET SIZE DESCRIPTION
//   0      4    owner       position of the owner record in the owner file
//   4      4    chain_next  the owner's next child, NIL for the last
//   8      4    chain_prev  the owner's previous child, NIL for the first
// chain_head (8 bytes inside each owner record, at head_off):
//   0      4    chain_first the owner's first child, NIL if none
//   4      4    chain_last  the owner's last child, NIL if none
#include "storage/chain.h"

#include "storage/disk/fault.h"
#include "storage/file_set.h"

namespace {
struct child_links_on_disk {
  recpos owner, next, prev;
};
child_links_on_disk links_of(const record_file& f, recpos p, int links_off) {
  check_record_link(f, p);
  FILES_ASSERT(!is_nil(p), "owner's chain link names no record");
  u8 b[12];
  f.fs->read(f.file, p + links_off, b, 12);
  return {get_i32(b + LINK_OWNER), get_i32(b + LINK_NEXT), get_i32(b + LINK_PREV)};
}

// Before a child goes after the owner's last: the owner's ends name a
// child both or neither, and the last is this owner's, has no next, and
// is the first or the next of the child before it.  A damaged chain_last
// may name a child of another owner, or one the chain no longer reaches:
// linking after it would hang the new child on that other chain, which
// then leads into this owner's.  Reads only.
void check_last_child(const record_file& f, int links_off, recpos owner_pos, const u8* chain_head) {
  const recpos first = get_i32(chain_head + HEAD_FIRST);
  const recpos last = get_i32(chain_head + HEAD_LAST);
  FILES_ASSERT(is_nil(first) == is_nil(last), "only one end of the owner's chain names a child");
  if (is_nil(last)) return;
  const child_links_on_disk at = links_of(f, last, links_off);
  FILES_ASSERT(at.owner == owner_pos, "a child on the owner's chain names another owner");
  FILES_ASSERT(is_nil(at.next), "the owner's last child has a next child");
  if (is_nil(at.prev)) {
    FILES_ASSERT(first == last, "the owner's chain does not lead to its last child");
    return;
  }
  const child_links_on_disk before = links_of(f, at.prev, links_off);
  FILES_ASSERT(before.owner == owner_pos && before.next == last, "the owner's chain does not lead to its last child");
}

// chain_append's links, once check_last_child has passed.
void link_last(const record_file& f, recpos child_pos, u8* child_links, int links_off, recpos owner_pos,
               u8* chain_head) {
  put_i32(child_links + LINK_OWNER, owner_pos);
  const recpos last = get_i32(chain_head + HEAD_LAST);
  put_i32(child_links + LINK_PREV, last);
  if (is_nil(last)) {
    put_i32(chain_head + HEAD_FIRST, child_pos);
    put_i32(chain_head + HEAD_LAST, child_pos);
    return;
  }
  step s(*f.fs);
  f.fs->write_recpos(f.file, last + links_off + LINK_NEXT, child_pos);
  s.commit();
  put_i32(chain_head + HEAD_LAST, child_pos);
}
}  // namespace

void chain_append(const record_file& f, recpos child_pos, u8* child_links, int links_off, recpos owner_pos,
                  u8* chain_head) {
  check_last_child(f, links_off, owner_pos, chain_head);
  link_last(f, child_pos, child_links, links_off, owner_pos, chain_head);
}

void chain_unlink(const record_file& f, recpos child_pos, u8* child_links, int links_off, u8* chain_head) {
  const recpos next = get_i32(child_links + LINK_NEXT);
  const recpos prev = get_i32(child_links + LINK_PREV);
  check_record_link(f, next);
  check_record_link(f, prev);
  step s(*f.fs);
  if (get_i32(chain_head + HEAD_FIRST) == child_pos)
    put_i32(chain_head + HEAD_FIRST, next);
  else {
    FILES_ASSERT(!is_nil(prev), "a child that is not first has no previous child");
    f.fs->write_recpos(f.file, prev + links_off + LINK_NEXT, next);
  }
  if (get_i32(chain_head + HEAD_LAST) == child_pos)
    put_i32(chain_head + HEAD_LAST, prev);
  else {
    FILES_ASSERT(!is_nil(next), "a child that is not last has no next child");
    f.fs->write_recpos(f.file, next + links_off + LINK_PREV, prev);
  }
  s.commit();
  put_i32(child_links + LINK_OWNER, NIL);
  put_i32(child_links + LINK_NEXT, NIL);
  put_i32(child_links + LINK_PREV, NIL);
}

recpos store_child_last(const record_file& child_file, std::span<u8> child, int links_off,
                        const record_file& owner_file, recpos owner_pos, u8* chain_head, int head_off) {
  // Checked before the record is placed: nothing of the step is written
  // through a damaged head.
  check_last_child(child_file, links_off, owner_pos, chain_head);
  step s(*child_file.fs);
  recpos pos = NIL;
  append_record(child_file, pos, child);
  link_last(child_file, pos, child.data() + links_off, links_off, owner_pos, chain_head);
  write_record(child_file, pos, child);
  child_file.fs->write(owner_file.file, owner_pos + head_off, chain_head, 8);
  s.commit();
  return pos;
}

void check_on_owner_chain(const record_file& f, recpos child_pos, int links_off, recpos owner_pos,
                          const u8* chain_head) {
  // No chain is longer than the file has records: a walk past that loops.
  const recpos records = f.fs->size(f.file) / f.rec_len;
  recpos prev = NIL;
  recpos p = get_i32(chain_head + HEAD_FIRST);
  child_links_on_disk at{};
  for (recpos walked = 0;; ++walked) {
    FILES_ASSERT(!is_nil(p), "the owner's chain does not reach the child");
    FILES_ASSERT(walked < records, "the owner's chain loops");
    at = links_of(f, p, links_off);
    FILES_ASSERT(at.owner == owner_pos, "a child on the owner's chain names another owner");
    FILES_ASSERT(at.prev == prev, "a child's chain_prev does not name the child before it");
    if (p == child_pos) break;
    prev = p;
    p = at.next;
  }
  if (is_nil(at.next)) {
    FILES_ASSERT(get_i32(chain_head + HEAD_LAST) == child_pos, "the owner's chain ends before its last child");
    return;
  }
  FILES_ASSERT(get_i32(chain_head + HEAD_LAST) != child_pos, "the owner's last child has a next child");
  const child_links_on_disk next = links_of(f, at.next, links_off);
  FILES_ASSERT(next.owner == owner_pos, "a child on the owner's chain names another owner");
  FILES_ASSERT(next.prev == child_pos, "a child's chain_prev does not name the child before it");
}
