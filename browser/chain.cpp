// child_links (12 bytes inside each child record, at links_off):
//   OFFSET SIZE DESCRIPTION
//   0      4    owner       position of the owner record in the owner file
//   4      4    chain_next  the owner's next child, NIL for the last
//   8      4    chain_prev  the owner's previous child, NIL for the first
// chain_head (8 bytes inside each owner record, at head_off):
//   0      4    chain_first the owner's first child, NIL if none
//   4      4    chain_last  the owner's last child, NIL if none
#include "browser/chain.h"

#include "storage/fatal.h"
#include "storage/file_set.h"

void chain_append(const record_file& f, recpos child_pos, u8* child_links, int links_off, recpos owner_pos,
                  u8* chain_head) {
  put_i32(child_links + LINK_OWNER, owner_pos);
  const recpos last = get_i32(chain_head + HEAD_LAST);
  put_i32(child_links + LINK_PREV, last);
  if (is_nil(last)) {
    put_i32(chain_head + HEAD_FIRST, child_pos);
    put_i32(chain_head + HEAD_LAST, child_pos);
    return;
  }
  check_record_link(f, last);
  step s(*f.fs);
  f.fs->write_recpos(f.file, last + links_off + LINK_NEXT, child_pos);
  s.commit();
  put_i32(chain_head + HEAD_LAST, child_pos);
}

void chain_unlink(const record_file& f, recpos child_pos, u8* child_links, int links_off, u8* chain_head) {
  const recpos next = get_i32(child_links + LINK_NEXT);
  const recpos prev = get_i32(child_links + LINK_PREV);
  check_record_link(f, next);
  check_record_link(f, prev);
  step s(*f.fs);
  if (get_i32(chain_head + HEAD_FIRST) == child_pos) put_i32(chain_head + HEAD_FIRST, next);
  else {
    FILES_ASSERT(!is_nil(prev), "a child that is not first has no previous child");
    f.fs->write_recpos(f.file, prev + links_off + LINK_NEXT, next);
  }
  if (get_i32(chain_head + HEAD_LAST) == child_pos) put_i32(chain_head + HEAD_LAST, prev);
  else {
    FILES_ASSERT(!is_nil(next), "a child that is not last has no next child");
    f.fs->write_recpos(f.file, next + links_off + LINK_PREV, prev);
  }
  s.commit();
  put_i32(child_links + LINK_OWNER, NIL);
  put_i32(child_links + LINK_NEXT, NIL);
  put_i32(child_links + LINK_PREV, NIL);
}
