// The video screens; video.dat's record layout is storage/disk/layout.h.
#include "screens/video.h"

#include <string>

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/edit_date.h"
#include "fields/edit_number.h"
#include "fields/edit_text.h"
#include "fields/format.h"
#include "screens/form.h"
#include "screens/keyed.h"
#include "screens/loans_out.h"
#include "screens/shop_files.h"
#include "storage/btree.h"
#include "storage/record_templates.h"

// The video being shown or edited. Each screen here fills it, by a find or from video_template,
// before drawing it, and video_pos names its place in video.dat.
video_rec video_buf{};
recpos video_pos = NIL;

namespace {

// The title as a span inside video_buf, so the key edits change the record itself.
std::span<u8> title() { return std::span<u8>(video_buf).subspan(V_TITLE, TEXT_LEN); }

void draw_title_label() { put_field(10, 5, "Title", 5); }

// Returns false on Esc; the caller then does nothing more.
bool find_video() {
  draw_title_label();
  find_keyed_record(video_file(), video_pos, video_buf, title(), 30, 5, K_ENTER | K_ESC);
  return last_command != C_ESC;
}

// Counts are kept as one signed byte. The byte is edited through an int8 and stored back raw, so
// -1 goes back as 0xFF.
void edit_count(int off, int row, int allowed) {
  auto v = static_cast<std::int8_t>(video_buf[off]);
  edit_byte(v, 2, FORM_COL, row, allowed);
  video_buf[off] = static_cast<u8>(v);
}

// Rows 6 to 10 below the title. Each editor reads its field from video_buf and writes it back when
// its edit ends. The title is not in the form, because it is the key.
constexpr form_field video_form[] = {
    {6, [](int row,
           int allowed) { edit_text(std::span<u8>(video_buf).subspan(V_CATEGORY, TEXT_LEN), FORM_COL, row, allowed); }},
    {7, [](int row, int allowed) { edit_count(V_COPIES, row, allowed); }},
    {8, [](int row, int allowed) { edit_count(V_COPIES_IN_STOCK, row, allowed); }},
    {9,
     [](int row, int allowed) {
       // The charge is read out of the record's bytes, edited as a double and put back, as each
       // non-text field here is.
       double charge = get_f64(video_buf.data() + V_RENTAL_CHARGE);
       edit_decimal(charge, 2, 2, FORM_COL, row, allowed);
       put_f64(video_buf.data() + V_RENTAL_CHARGE, charge);
     }},
    {10,
     [](int row, int allowed) {
       std::uint16_t date = get_u16(video_buf.data() + V_RELEASE_DATE);
       edit_date(date, FORM_COL, row, allowed);
       put_u16(video_buf.data() + V_RELEASE_DATE, date);
     }},
};

// Told before the removal question, as for a customer with titles out, on
// a row the form does not use: the customers' rows of it stay on file, but
// no video answers them any more.
void show_copies_out() {
  // Counts the customers whose latest move for this title is a loan, matched on the folded title.
  const int n =
      customers_with_title_out(customer_file().data, transaction_file(), folded_key(video_buf.data() + V_TITLE));
  // Nothing is drawn when no copy is out. An n of 1 reads "Has 1 copy out"; an n of 3 reads "Has 3
  // copies out".
  if (n == 0) return;
  const std::string text = "Has " + std::to_string(n) + (n == 1 ? " copy out" : " copies out");
  put_field(30, 18, text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

// Built once; add_video copies it into video_buf so that every new video starts from the same
// fields.
const video_rec video_template = make_video_template();

// Labels go at column 10 and values at column 30, on rows 5 to 10, the same rows the form edits.
void show_video() {
  put_field(10, 6, "Category", 8);
  put_field(10, 7, "Copies", 6);
  put_field(10, 8, "Copies in Stock", 15);
  put_field(10, 9, "Rental Charge", 13);
  put_field(10, 10, "Release Date", 12);
  put_field(30, 5, video_buf.data() + V_TITLE, TEXT_LEN);
  put_field(30, 6, video_buf.data() + V_CATEGORY, TEXT_LEN);
  show_long(30, 7, static_cast<std::int8_t>(video_buf[V_COPIES]), 2);
  show_long(30, 8, static_cast<std::int8_t>(video_buf[V_COPIES_IN_STOCK]), 2);
  show_decimal(30, 9, get_f64(video_buf.data() + V_RENTAL_CHARGE), 2, 2);
  show_date(30, 10, get_u16(video_buf.data() + V_RELEASE_DATE));
}

// video_pos must already name the video's record; a find or an add sets it first.
void edit_video_fields() {
  show_video();
  run_form(video_form);
  write_record(video_file().data, video_pos, video_buf);
}

void add_video() {
  draw_title_label();
  // Reset before the prompt, so add_keyed_record stores the template's fields together with the
  // typed title.
  video_buf = video_template;
  add_keyed_record(video_file(), video_pos, video_buf, title(), 30, 5, K_ENTER | K_ESC);
  // On Esc nothing was written and video_pos is NIL, so the form is skipped.
  if (last_command == C_ESC) return;
  edit_video_fields();
}

void edit_video() {
  if (find_video()) edit_video_fields();
}

void display_video() {
  if (!find_video()) return;
  show_video();
  press_any_key();
}

// The count of copies out is shown before the question, but a yes removes the video whatever the
// count.
void remove_video() {
  if (!find_video()) return;
  show_video();
  show_copies_out();
  // The index entry is found by the title as it stands in video_buf.
  if (confirm_removal()) btree_delete(video_file(), video_pos, video_buf, video_buf.data() + V_TITLE);
}
