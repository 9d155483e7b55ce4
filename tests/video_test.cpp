#include "screens/video.h"
#include "storage/check.h"
#include "screens/shop_files.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/screen_fixture.h"

namespace {

using namespace keys;

constexpr std::uint16_t pack(int d, int m, int y) { return static_cast<std::uint16_t>(y * 512 + m * 32 + d); }

struct VideoTest : ScreenTest {
  void SetUp() override {
    ScreenTest::SetUp();
    video_buf.fill(0);
    video_pos = NIL;
  }
  video_rec stored(recpos p) {
    video_rec r{};
    read_at(shop_files(), VIDEO_DAT, p, r.data(), VIDEO_LEN);
    return r;
  }
  void add(const std::string& title) {
    type(title, {ENTER}).keys({ESC});
    run(add_video);
  }
  std::string check() { return check_data_file(video_file()); }
};

TEST_F(VideoTest, AddedVideoIsStoredInItsByteLayout) {
  type("Casablanca", {ENTER})
      .type("Drama", {ENTER})
      .type("3", {ENTER})
      .type("5", {ENTER})
      .type("2.5", {ENTER})
      .type("150388", {ENTER});
  run(add_video);
  const video_rec r = stored(0);
  EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 28), pad20("Casablanca"));
  EXPECT_EQ(get_u16(r.data() + 28), pack(15, 3, 88));
  EXPECT_EQ(get_f64(r.data() + 30), 2.5);
  EXPECT_EQ(r[30 + 6], 0x04);  // 2.5 = 0x4004000000000000, little-endian
  EXPECT_EQ(r[30 + 7], 0x40);
  EXPECT_EQ(r[38], 5);
  EXPECT_EQ(r[39], 3);
  EXPECT_EQ(std::string(r.begin() + 40, r.end()), pad20("Drama"));
  EXPECT_EQ(text_at(30, 9, 5), " 2.50");
  EXPECT_EQ(check(), "");
}

TEST_F(VideoTest, EscOnTheFirstFieldStoresTheTemplateValues) {
  add("Alien");
  const video_rec r = stored(0);
  video_rec want = video_template;
  put_i32(want.data(), NIL);
  for (int i = 0; i < 5; ++i) want[8 + i] = static_cast<u8>("Alien"[i]);
  EXPECT_EQ(r, want);
  EXPECT_EQ(get_u16(r.data() + 28), 0xA021);
}

TEST_F(VideoTest, TheFieldLoopMovesWithUpAndDown) {
  // Up on the category and Down on the release date do nothing; Up from
  // the date goes back to the charge.
  type("Heat", {ENTER}).keys({UP, DOWN, DOWN, DOWN, DOWN, DOWN, UP}).type("7", {ESC});
  run(add_video);
  const video_rec r = stored(0);
  EXPECT_EQ(get_f64(r.data() + 30), 7.0);
  EXPECT_EQ(r[39], 0);
}

TEST_F(VideoTest, EscAtTheTitlePromptLeavesTheFilesAlone) {
  add("Alien");
  add("Brazil");
  type("Alien", {ENTER}).keys({'y'});
  run(remove_video);
  const auto before = snapshot_files();
  type("Cobra", {ESC});
  run(add_video);
  EXPECT_EQ(snapshot_files(), before);
}

TEST_F(VideoTest, TakenTitleInAnotherCaseIsRefused) {
  add("Alien");
  type("ALIEN", {ENTER}).type("Aliens", {ENTER}).keys({ESC});
  run(add_video);
  EXPECT_EQ(con.bells(), 1);
  EXPECT_EQ(file_length("video.dat"), 120);
}

TEST_F(VideoTest, DisplayShowsTheFormWithItsLabels) {
  type("Jaws", {ENTER})
      .type("Thriller", {ENTER})
      .type("2", {ENTER})
      .type("1", {ENTER})
      .type(".75", {ENTER})
      .type("..75", {ENTER});
  run(add_video);
  init_screen();
  type("jaws", {ENTER}).keys({'x'});
  run(display_video);
  struct row {
    int col, r;
    std::string text;
  };
  const row cells[] = {{10, 5, "Title"},
                       {30, 5, pad20("Jaws")},
                       {10, 6, "Category"},
                       {30, 6, pad20("Thriller")},
                       {10, 7, "Copies"},
                       {30, 7, " 2"},
                       {10, 8, "Copies in Stock"},
                       {30, 8, " 1"},
                       {10, 9, "Rental Charge"},
                       {30, 9, " 0.75"},
                       {10, 10, "Release Date"},
                       {30, 10, "01.01.75"},
                       {30, 20, "Press any key to continue"}};
  for (const row& c : cells) EXPECT_EQ(text_at(c.col, c.r, static_cast<int>(c.text.size())), c.text) << c.r;
}

TEST_F(VideoTest, RemovalOnlyOnY) {
  add("Alien");
  // A pasted y is text, not an answer.
  for (int k : {int{'n'}, int{'N'}, ENTER, ESC, UP, 'y' | keys::PASTED}) {
    type("alien", {ENTER}).keys({k});
    run(remove_video);
    EXPECT_EQ(read_header(video_file().data).first, 0) << k;
  }
  type("alien", {ENTER}).keys({'Y'});
  run(remove_video);
  EXPECT_EQ(read_header(video_file().data).first, NIL);
  EXPECT_EQ(check(), "");
  // The prompt still holds the title: Enter looks it up again, and now it
  // is not there.
  keys({ENTER, ESC});
  run(edit_video);
  EXPECT_EQ(con.bells(), 1);
}

// Before the removal question the clerk is told how many customers have
// the title out (their rows stay on file, but no video answers them after
// the removal), on the row the customer's removal uses; nothing is drawn
// for a title none has out.  A removed customer's list is not counted.
TEST_F(VideoTest, RemovalTellsHowManyCopiesAreStillOut) {
  for (const char* title : {"Alien", "Brazil", "Cobra"}) add_video({title, "SF", 3, 1, 2.5});
  const recpos smith = add_customer({"SMITH"}), jones = add_customer({"JONES"}), kim = add_customer({"KIM"});
  add_transaction(smith, "Alien", 'L', pack(1, 12, 25));
  add_transaction(smith, "alien", 'R', pack(2, 12, 25));
  add_transaction(smith, "ALIEN", 'l', pack(3, 12, 25));  // out again: keys match in either case
  add_transaction(jones, "Alien", 'L', pack(1, 12, 25));
  add_transaction(jones, "Brazil", 'L', pack(1, 12, 25));
  add_transaction(kim, "Alien", 'L', pack(1, 12, 25));
  add_transaction(kim, "Alien", 'r', pack(2, 12, 25));  // back
  add_transaction(kim, "Cobra", 'K', pack(2, 12, 25));  // no loan
  add_transaction(add_customer({"GONE"}), "Alien", 'L', pack(1, 12, 25));
  remove_customer("GONE");
  for (const auto& [title, row18] : {std::pair<const char*, std::string>{"alien", "Has 2 copies out"},
                                     {"brazil", "Has 1 copy out"},
                                     {"cobra", ""}}) {
    init_screen();
    type(title, {ENTER}).keys({'n'});
    run(remove_video);
    // Cells nothing was drawn in hold 0 on the scripted screen.
    EXPECT_EQ(text_at(30, 18, 20), row18 + std::string(20 - row18.size(), '\0')) << title;
    EXPECT_EQ(text_at(30, 20, 20), "Are you sure? (Y/N) ");
  }
}

TEST_F(VideoTest, EnterOnTheBlankPromptLooksUpTheLastTitle) {
  add("Alien");
  add("Brazil");
  keys({ENTER}).type("Comedy", {ESC});
  run(edit_video);
  const video_rec r = stored(60);
  EXPECT_EQ(std::string(r.begin() + 40, r.end()), pad20("Comedy"));
  EXPECT_EQ(con.bells(), 0);
}

}  // namespace
