/*
 * Runs the record browser over one owner's chain of children, holding the positions of the
 * children on screen rows in a page array and only the current child in the caller's buffer. run
 * draws the first page, then loops on the row editor or a key wait and dispatches each command to
 * a handler. Handlers move the selection, scroll the window one row at a time, or change the
 * chain. Links are read from whichever child was last made current, so handlers load a page end
 * before following chain_next or chain_prev.
 */
#include "browser/browse.h"

#include <algorithm>
#include <array>

#include "storage/chain.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "storage/disk/fault.h"
#include "storage/file_set.h"

std::int16_t cur_col = 0;

namespace {

class browser {
 public:
  // Rows are clamped to the page array: 40 gives 25 rows, 0 gives 1; a row editor's presence
  // chooses edit mode.
  explicit browser(const browse_args& a)
      : a_(a), rows_(std::clamp(a.rows, 1, PAGE_MAX)), edit_(a.edit_row != nullptr) {}
  void run();

 private:
  u8* rec() const { return a_.rec.data(); }
  // Points into the caller's copy of the owner record, so chain-end changes land there first and
  // reach disk by write_chain_head or the owner write on Esc.
  u8* head() const { return a_.owner_rec.data() + a_.head_off; }
  // Both links come from whichever child was last read into rec, not necessarily the selected one.
  recpos chain_next() const { return get_i32(rec() + a_.links_off + LINK_NEXT); }
  recpos chain_prev() const { return get_i32(rec() + a_.links_off + LINK_PREV); }
  void set_link(int field, recpos v) const { put_i32(rec() + a_.links_off + field, v); }

  file_set& fs() const { return *a_.child.fs; }
  // Reads the child at p into rec, checking the link that led there and
  // that the child belongs to this owner.
  void read_child(recpos p) const {
    check_record_link(a_.child, p);
    FILES_ASSERT(!is_nil(p), "owner's chain link names no record");
    read_record(a_.child, p, a_.rec.first(static_cast<std::size_t>(a_.child.rec_len)));
    FILES_ASSERT(get_i32(rec() + a_.links_off + LINK_OWNER) == a_.owner_pos,
                 "a child on the owner's chain names another owner");
  }
  void make_current(int i) {
    a_.cur_pos = page_[i];
    read_child(page_[i]);
  }
  std::span<u8> current() const { return a_.rec.first(static_cast<std::size_t>(a_.child.rec_len)); }
  void write_current() const { write_record(a_.child, a_.cur_pos, current()); }
  // The owner's chain ends as they stand in the buffer, within a step.
  void write_chain_head() const { fs().write(a_.owner.file, a_.owner_pos + a_.head_off, head(), 8); }
  void leave_row() const {
    if (edit_) write_current();
  }
  void show_on(int i) const {
    cur_row = static_cast<std::int16_t>(a_.top_row + i);
    a_.show_row();
  }
  void entries_up() {
    for (int i = 0; i + 1 < filled_; ++i) page_[i] = page_[i + 1];
  }
  // Entries move down one place; a child pushed below a page that is not
  // full stays on it, so a short page still ends with the last child.
  void entries_down() {
    if (filled_ < rows_) ++filled_;
    for (int i = filled_ - 1; i >= 1; --i) page_[i] = page_[i - 1];
  }
  // The child at p is reached by this owner's chain through its own
  // links, before the chain is cut or relinked at it.
  void check_reached(recpos p) const { check_on_owner_chain(a_.child, p, a_.links_off, a_.owner_pos, head()); }
  void new_child_from_template() {
    std::copy(a_.tmpl.begin(), a_.tmpl.end(), a_.rec.begin());
    append_record(a_.child, a_.cur_pos, current());
  }
  void fill_page(recpos p) {
    // Reads and draws each child in chain order until the page fills or the chain ends, leaving
    // rec on the last one drawn.
    filled_ = 0;
    do {
      page_[filled_] = p;
      make_current(filled_);
      show_on(filled_);
      p = chain_next();
      ++filled_;
    } while (filled_ < rows_ && !is_nil(p));
  }

  void on_enter();
  void on_up();
  void on_down();
  void on_pgup();
  void on_pgdn();
  void on_home();
  void on_end();
  void on_ins();
  void on_del();

  const browse_args& a_;
  const int rows_;
  const bool edit_;
  // Between commands page_[0..filled_-1] hold consecutive children of the chain drawn from top_row
  // down, and rec holds page_[sel_].
  std::array<recpos, PAGE_MAX> page_{};
  int filled_ = 0;
  int sel_ = 0;
};

void browser::run() {
  // With no children, display mode shows a message and returns; edit mode stores one template
  // child, so the page is never empty.
  recpos first = get_i32(head() + HEAD_FIRST);
  if (is_nil(first)) {
    if (!edit_) {
      put_text(30, 23, "No records to display");
      set_cursor(53, 23);
      ring_bell();
      get_key();
      return;
    }
    std::copy(a_.tmpl.begin(), a_.tmpl.end(), a_.rec.begin());
    a_.cur_pos = store_child_last(a_.child, current(), a_.links_off, a_.owner, a_.owner_pos, head(), a_.head_off);
    first = get_i32(head() + HEAD_FIRST);
  }
  fill_page(first);
  // fill_page left rec on the last drawn child; the selection starts on the top row.
  make_current(0);
  cur_col = 0;
  sel_ = 0;
  for (;;) {
    cur_row = static_cast<std::int16_t>(a_.top_row + sel_);
    if (edit_) {
      a_.edit_row();
    } else {
      set_cursor(a_.cursor_col, cur_row);
      while (classify_key(get_key(), DISPLAY_MASK) == 0) {
      }
    }
    switch (last_command) {
      case C_ENTER:
        if (edit_) on_enter();
        break;
      case C_ESC:
        if (edit_) {
          // Leaving edit mode writes the current child and the whole owner record, chain ends
          // included, in one step.
          step s(fs());
          write_current();
          write_record(a_.owner, a_.owner_pos, a_.owner_rec.first(static_cast<std::size_t>(a_.owner.rec_len)));
          s.commit();
        }
        return;
      case C_UP: on_up(); break;
      case C_DOWN: on_down(); break;
      case C_LEFT:
        if (edit_) --cur_col;
        break;
      case C_RIGHT:
        if (edit_) ++cur_col;
        break;
      case C_PGUP: on_pgup(); break;
      case C_PGDN: on_pgdn(); break;
      case C_HOME: on_home(); break;
      case C_END: on_end(); break;
      case C_INS:
        if (edit_) on_ins();
        break;
      case C_DEL:
        if (edit_) on_del();
        break;
      default: break;
    }
  }
}

void browser::on_enter() {
  if (cur_col != a_.columns - 1) {
    ++cur_col;
    return;
  }
  // On the owner's last child a new one goes after it: checked before
  // anything is written.
  const recpos prev = page_[sel_];
  // The check runs before write_current, so a broken chain stops the append with nothing written.
  if (is_nil(chain_next())) check_reached(prev);
  write_current();
  cur_col = 0;
  if (!is_nil(chain_next())) {
    on_down();
    return;
  }
  step s(fs());
  new_child_from_template();
  put_i32(head() + HEAD_LAST, a_.cur_pos);
  set_link(LINK_OWNER, a_.owner_pos);
  set_link(LINK_PREV, prev);
  fs().write_recpos(a_.child.file, prev + a_.links_off + LINK_NEXT, a_.cur_pos);
  write_current();
  write_chain_head();
  s.commit();
  // The current child being the chain's last, it sat on the bottom entry: a full page scrolls up
  // to show the new child there; a short page gains a row.
  if (filled_ == rows_) {
    entries_up();
    scroll_up(a_.cursor_col, a_.top_row, a_.width, rows_);
  } else {
    ++filled_;
    ++sel_;
  }
  page_[sel_] = a_.cur_pos;
  show_on(sel_);
}

void browser::on_up() {
  if (sel_ > 0) {
    leave_row();
    --sel_;
    make_current(sel_);
    return;
  }
  // rec holds page_[0] here, so its previous link names the child above the page.
  const recpos p = chain_prev();
  if (is_nil(p)) return;
  leave_row();
  entries_down();
  page_[0] = p;
  make_current(0);
  scroll_down(a_.cursor_col, a_.top_row, a_.width, rows_);
  show_on(0);
}

void browser::on_down() {
  if (sel_ < filled_ - 1) {
    leave_row();
    ++sel_;
    make_current(sel_);
    return;
  }
  const recpos p = chain_next();
  if (is_nil(p)) return;
  leave_row();
  entries_up();
  page_[sel_] = p;
  make_current(sel_);
  scroll_up(a_.cursor_col, a_.top_row, a_.width, rows_);
  show_on(sel_);
}

void browser::on_pgup() {
  leave_row();
  // Loading the top entry makes chain_prev name the child above the page; each pass brings one in,
  // at most a page's worth.
  if (sel_ > 0) make_current(0);
  for (int k = 0; k < rows_ && !is_nil(chain_prev()); ++k) {
    const recpos p = chain_prev();
    entries_down();
    page_[0] = p;
    make_current(0);
    scroll_down(a_.cursor_col, a_.top_row, a_.width, rows_);
    show_on(0);
  }
  // The selection keeps its row, now on another child; with sel_ 0 rec already holds page_[0].
  if (sel_ > 0) make_current(sel_);
}

void browser::on_pgdn() {
  leave_row();
  const int last = filled_ - 1;
  if (sel_ < last) make_current(last);
  for (int k = 0; k < rows_ && !is_nil(chain_next()); ++k) {
    const recpos p = chain_next();
    entries_up();
    page_[filled_ - 1] = p;
    make_current(filled_ - 1);
    scroll_up(a_.cursor_col, a_.top_row, a_.width, rows_);
    show_on(filled_ - 1);
  }
  if (sel_ < filled_ - 1) make_current(sel_);
}

void browser::on_home() {
  if (is_nil(chain_prev())) return;
  leave_row();
  // fill_page leaves rec on the last drawn child, so row 0 is reloaded.
  fill_page(get_i32(head() + HEAD_FIRST));
  make_current(0);
  sel_ = 0;
}

void browser::on_end() {
  if (is_nil(chain_next())) return;
  leave_row();
  // The owner knows its last child: the page is filled backwards from it,
  // however long the chain.
  page_[filled_ - 1] = get_i32(head() + HEAD_LAST);
  make_current(filled_ - 1);
  FILES_ASSERT(is_nil(chain_next()), "the owner's last child has a next child");
  for (int i = filled_ - 2; i >= 0; --i) {
    const recpos p = chain_prev();
    FILES_ASSERT(!is_nil(p), "the owner's chain is shorter backwards than forwards");
    page_[i] = p;
    make_current(i);
  }
  // rec holds one child at a time, so each entry is reread to draw it; the loop ends on the bottom
  // entry, which becomes the selection.
  for (int i = 0; i < filled_; ++i) {
    make_current(i);
    show_on(i);
  }
  sel_ = filled_ - 1;
}

void browser::on_ins() {
  const recpos old = page_[sel_];
  check_reached(old);
  write_current();
  // Read before the template overwrites rec.
  const recpos p = chain_prev();
  step s(fs());
  new_child_from_template();
  set_link(LINK_OWNER, a_.owner_pos);
  set_link(LINK_NEXT, old);
  set_link(LINK_PREV, p);
  if (is_nil(p))
    put_i32(head() + HEAD_FIRST, a_.cur_pos);
  else
    fs().write_recpos(a_.child.file, p + a_.links_off + LINK_NEXT, a_.cur_pos);
  fs().write_recpos(a_.child.file, old + a_.links_off + LINK_PREV, a_.cur_pos);
  write_current();
  write_chain_head();
  s.commit();
  if (filled_ < rows_) ++filled_;
  for (int i = filled_ - 1; i > sel_; --i) page_[i] = page_[i - 1];
  page_[sel_] = a_.cur_pos;
  const int row = a_.top_row + sel_;
  // Only rows from the selection down scroll: top_row 5, sel_ 2, rows_ 10 gives row 7 and 8 rows,
  // 7 to 14.
  scroll_down(a_.cursor_col, row, a_.width, a_.top_row + rows_ - row);
  show_on(sel_);
}

void browser::on_del() {
  // Refusing a lone entry also makes rows_ at least 2 whenever the page is full below.
  if (filled_ == 1) return;
  check_reached(a_.cur_pos);
  step s(fs());
  chain_unlink(a_.child, a_.cur_pos, rec() + a_.links_off, a_.links_off, head());
  free_record(a_.child, a_.cur_pos, current());
  write_chain_head();
  s.commit();
  const int row = a_.top_row + sel_;
  scroll_up(a_.cursor_col, row, a_.width, a_.top_row + rows_ - row);
  const bool was_full = filled_ == rows_;
  for (int i = sel_; i + 1 < filled_; ++i) page_[i] = page_[i + 1];
  recpos following = NIL;
  // Read from disk after the unlink: with page A B C and C deleted, page_[1] is B, whose next now
  // names C's successor.
  if (was_full) following = fs().read_recpos(a_.child.file, page_[rows_ - 2] + a_.links_off + LINK_NEXT);
  if (!is_nil(following)) {
    page_[rows_ - 1] = following;
    make_current(rows_ - 1);
    show_on(rows_ - 1);
  } else {
    --filled_;
    if (sel_ == filled_) --sel_;
  }
  // rec held the freed child; the child now under the selection is loaded.
  make_current(sel_);
}

}  // namespace

void browse_records(const browse_args& a) { browser(a).run(); }
