// The fuzzing oracle's rule: damage that was there and an operation moved
// is not new, a new kind of damage is, and every fault the checker can
// report falls into one of the named classes.  Faults are written as the
// checker's values, never as its words.
#include <gtest/gtest.h>

#include "fuzz/oracle.h"
#include "tests/support/shop_damage.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

// Gtest uses this PrintTo to print a fault in failure messages, as in the vector comparison below,
// so they show describe's text instead of raw bytes.
void PrintTo(const fault& f, std::ostream* os) { *os << describe(f); }

namespace {

using enum fault_kind;

// A fault at a record or node (pos NIL: the header or the head in misc.dat).
fault F(shop_file file, fault_kind kind, recpos pos = NIL, std::int64_t value = 0, std::int64_t expected = 0) {
  // Unnamed fields such as the key, other key and slot keep their defaults. Value and expected
  // carry whatever numbers the kind reports, such as a link's target or a count.
  return {.file = file, .kind = kind, .pos = pos, .value = value, .expected = expected};
}
// A fault about a key in node pos, naming record value, beside another key.
fault K(shop_file file, fault_kind kind, recpos pos, const std::string& key, std::int64_t value = 0,
        const std::string& other = "") {
  // Here value is the record that the key names, as in key_names_not_live, and other is the
  // neighbouring or clashing key; both strings are converted with text20.
  return {.file = file, .kind = kind, .pos = pos, .value = value, .key = text20(key), .other_key = text20(other)};
}
fault child_link(shop_file file, recpos node, int slot, recpos to) {
  // The fault's value is the link's target, and slot says which of the node's child links it is.
  return {.file = file, .kind = child_leaves_file, .pos = node, .value = to, .slot = slot};
}

// Short names keep each table row on one line; CI and VI are the two indexes, and CD, VD and TD
// are the data files.
constexpr shop_file TD = TRANSACTION_DAT, CD = CUSTOMER_DAT, CI = CUSTOMER_IDX, VD = VIDEO_DAT, VI = VIDEO_IDX;

// One fault a run starts with, one it ends with, and whether new_faults must report the second.
struct renaming {
  fault before;
  fault after;
  bool is_new;
};

// Pairs of a fault before a run and one after it.
const renaming renamings[] = {
    // A push moves a bad free-list link one place down; freeing the live
    // record it names makes the list loop back.
    {F(VD, free_names_live, NIL, 120), F(VD, free_names_live, 300, 120), false},
    {F(VD, free_names_live, 300, 120), F(VD, free_loops, 120, 300), false},
    {F(CI, free_names_live, NIL, 1024), F(CI, free_loops, 1536, 1024), false},
    {F(VD, free_leaves_file, 300, 9999), F(VD, free_names_live, 300, 2400), false},
    // A record taken off a free list that loops on it stays named by the
    // list while it is live; a longer loop is only seen by walking it.
    {F(TD, free_loops, 0, 0), F(TD, free_names_live, NIL, 0), true},
    {F(TD, free_loops, 0, 0), F(TD, free_loops, 0, 0), false},
    {F(TD, free_loops, 44, 0), F(TD, free_names_live, NIL, 0), false},
    {F(TD, free_loops, 0, 0), F(TD, free_loops, 440, 0), true},
    {F(VD, chain_loops, 0, 0), F(VD, free_loops, 0, 0), false},
    {F(VD, chain_loops, 60, 0), F(VD, free_loops, 0, 0), true},
    {F(VI, free_loops, 1024, 512), F(VI, free_names_live, NIL, 512), false},
    // Splits and merges carry index damage to other nodes.
    {F(VI, bad_count, 512, 40), F(VI, too_few_keys, 1024, 3), false},
    {K(VI, key_not_above, 512, "Film 09", 0, "Film 10"), K(VI, key_not_below, 1536, "Film 12", 0, "Film 11"), false},
    {K(VI, key_names_other_key, 0, "Film 03", 180, "Film 04"),
     K(VI, key_names_other_key, 512, "Film 04", 240, "Film 03"), false},
    // Unlinking next to a broken link moves it to the record before.
    {F(CD, chain_leaves_file, 232, 9999), F(CD, prev_mismatch, 116, 0, -1), false},
    {F(CD, owner_link_not_live, 116, 88, 116), F(TD, chain_prev_mismatch, 44, 0, -1), false},
    // New kinds of damage.
    {F(VD, free_loops, 300, 120), F(VD, chain_leaves_file, 60, 7), true},
    {F(VD, free_names_live, NIL, 120), F(CD, free_names_live, NIL, 116), true},
    {F(VD, chain_leaves_file, 60, 7), F(VD, lost, 120), true},
    {F(VD, prev_mismatch, 60, 0, -1), F(CD, owner_last_mismatch, 116, 44, 88), true},
    {K(VI, key_names_other_key, 0, "Film 03", 180, "Film 04"), K(VI, key_names_not_live, 0, "Film 05", 300), true},
    {F(VI, bad_count, 512, 40), K(VI, key_not_above, 512, "Film 09", 0, "Film 10"), true},
    {F(VI, bad_count, 512, 40), F(CI, bad_count, 512, 40), true},
    {F(VI, lost, 512), K(VD, not_in_index, 60, "Film 01"), true},
    // A key's own bytes never choose the class.
    {K(VI, key_names_other_key, 0, "free list", 60, "x"), K(VI, key_names_other_key, 512, "Film 01", 120, "Film 02"),
     false},
    {K(VI, key_names_other_key, 0, "loops back", 60, "x"), F(VI, free_loops, NIL, 512), true},
};

// Each pair is judged alone, as two single-fault lists, and a non-empty result means the fault is
// new. The message adds fault_class for both faults, so a wrong answer shows how each was classed.
// The table shows that a class is more than file and kind: the same kind in another file is new,
// and free_loops at 0 followed by one at 440 is new, while one at 0 repeated is not.
TEST(OracleTest, MovedDamageIsNotNewAndANewKindIs) {
  for (const renaming& r : renamings) {
    const std::vector<fault> fresh = new_faults({r.before}, {r.after});
    EXPECT_EQ(!fresh.empty(), r.is_new) << "before: " << describe(r.before) << "\nafter:  " << describe(r.after)
                                        << "\nclasses: " << fault_class(r.before) << " / " << fault_class(r.after);
  }
}

TEST(OracleTest, OnlyTheFaultsOfANewClassAreReported) {
  // The before list holds one free-list loop. The after list moves it from 300 to 360 and adds two
  // faults of new classes in the same file, so the result must be exactly those two, in after's
  // order.
  const std::vector<fault> before = {F(VD, free_loops, 300, 120)};
  const std::vector<fault> after = {F(VD, free_loops, 360, 300), F(VD, chain_leaves_file, 60, 7),
                                    F(VD, prev_mismatch, 60, 0, -1)};
  EXPECT_EQ(new_faults(before, after), std::vector<fault>(after.begin() + 1, after.end()));
  EXPECT_TRUE(new_faults(after, before).empty()) << "a run that mends damage leaves nothing new";
}

// Unlike a renaming, a case lists every fault before and after the run, because whether a fault is
// new can depend on the others listed with it.
struct in_context {
  const char* what;
  std::vector<fault> before;
  std::vector<fault> after;
  bool is_new;
};

TEST(OracleTest, FaultsReadAmongTheFaultsListedWithThem) {
  // Shared faults: a video chain loop, lost videos at 180 and 2100 with a key naming 2100, and a
  // transaction chain cut at 44 with 88 lost. The rest are a customer link and a transaction link
  // to the non-live records 88 and 132, and a stale key naming 600.
  const fault loop = F(VD, chain_loops, 120, 60);
  const fault lost180 = F(VD, lost, 180);
  const fault lost2100 = F(VD, lost, 2100);
  const fault key2100 = K(VI, key_names_not_live, 0, "VIDEO 35", 2100);
  const fault cut = F(TD, chain_leaves_file, 44, 9);
  const fault lost88 = F(TD, lost, 88);
  const fault first88 = F(CD, owner_link_not_live, 0, 88, 0);
  const fault next132 = F(TD, owner_link_not_live, 0, 132, 0);
  const fault stale = K(VI, key_names_not_live, 512, "VIDEO 10", 600);
  // Cases come in pairs that differ by one fault. key2100 is excused only when lost2100 stands
  // beside it in after, and first88 is excused because 88 is the lost record, while next132 names
  // a record that no fault accounts for. Text inside a key, even the checker's own words, never
  // stands in for a fault kind.
  const in_context cases[] = {
      {"a record appended behind a loop in the chain is lost with its key",
       {loop, lost180},
       {loop, lost180, lost2100, key2100},
       false},
      {"a key naming a free record is new", {loop, lost180}, {loop, lost180, key2100}, true},
      {"a key naming a free record, beside the lost ones", {loop, lost180, lost2100}, {loop, lost180, key2100}, true},
      {"a record taken off a looping free list behind a chain cut short",
       {F(VD, last_mismatch, NIL, 2340, 480), F(VD, free_loops, 0, 2100)},
       {F(VD, last_mismatch, NIL, 2100, 480), key2100},
       false},
      {"a key naming a free record, the free list sound before",
       {F(VD, last_mismatch, NIL, 2340, 480)},
       {F(VD, last_mismatch, NIL, 2100, 480), key2100},
       true},
      {"a customer's chain leading to a lost transaction", {cut, lost88}, {cut, lost88, first88}, false},
      {"a customer's chain leading to a freed transaction", {cut, lost88}, {cut, lost88, next132}, true},
      {"a record freed while the chain still loops back to it",
       {F(VD, chain_loops, 1260, 240)},
       {F(VD, free_names_live, NIL, 240)},
       false},
      {"records taken off a free list that loops back",
       {F(VD, free_loops, 0, 2100)},
       {F(VD, free_names_live, 0, 2100)},
       false},
      {"a record whose free link names itself taken off the list",
       {F(VD, free_loops, 300, 300)},
       {F(VD, free_names_live, NIL, 300)},
       true},
      {"a record freed and left on the chain, chain and free list sound",
       {lost180},
       {lost180, F(VD, free_names_live, NIL, 240)},
       true},
      {"a record on both lists before, the chain broken after",
       {F(VD, free_names_live, NIL, 240)},
       {F(VD, prev_mismatch, 240, 60, 1260)},
       false},
      {"free records read as the chain through a record on both lists",
       {F(VD, chain_loops, 1260, 240)},
       {F(VD, prev_mismatch, 240, 180, 1260), F(VD, free_names_live, NIL, 240), K(VD, not_in_index, 0, "VIDEO 0")},
       false},
      {"a freed video's charge, no number, read as live through a chain led into the free list",
       {F(VD, chain_loops, 1260, 240)},
       {F(VD, prev_mismatch, 240, 180, 1260), F(VD, free_names_live, NIL, 240), F(VD, charge_not_finite, 300, -1)},
       false},
      {"a charge that is no number, the chain sound",
       {F(VD, free_loops, 300, 120)},
       {F(VD, free_loops, 300, 120), F(VD, charge_not_finite, 60, -1)},
       true},
      {"a live record missing from its index, the chain sound",
       {F(VD, free_loops, 300, 120)},
       {F(VD, free_loops, 300, 120), K(VD, not_in_index, 0, "VIDEO 0")},
       true},
      {"a record missing from the index does not excuse a broken chain",
       {K(VD, not_in_index, 0, "VIDEO 0")},
       {K(VD, not_in_index, 0, "VIDEO 0"), F(VD, chain_leaves_file, 60, 7)},
       true},
      {"the indexed twin of a duplicate that repair kept out of the index removed",
       {F(CD, duplicates_kept_out)},
       {K(CD, not_in_index, 1276, "CUST 0")},
       false},
      {"a duplicate of the other file kept out of its index",
       {F(VD, duplicates_kept_out)},
       {K(CD, not_in_index, 1276, "CUST 0")},
       true},
      {"the record a damaged key names removed through its own key",
       {K(CI, key_names_other_key, 0, "CUST 8", 0, "CUST 0")},
       {K(CI, key_names_not_live, 512, "CUST 8", 0)},
       false},
      {"a free record a damaged key names stored again",
       {K(VI, key_names_not_live, 0, "Film 09", 300)},
       {K(VI, key_names_other_key, 0, "Film 09", 300, "Film 41")},
       false},
      {"a record two keys name, removed through one and filled by a store",
       {F(VD, named_twice, 60, 2)},
       {K(VI, key_names_other_key, 512, "VIDEO 1", 60, "VIDEO 0")},
       false},
      {"a record two keys name, removed through one",
       {F(VD, named_twice, 60, 2)},
       {K(VI, key_names_not_live, 512, "VIDEO 1", 60)},
       false},
      {"a key naming another record than the one two keys name",
       {F(VD, named_twice, 60, 2)},
       {K(VI, key_names_other_key, 512, "VIDEO 1", 120, "VIDEO 0")},
       true},
      {"the customer index does not answer for the video file",
       {F(VD, named_twice, 60, 2)},
       {K(CI, key_names_other_key, 512, "CUST 1", 60, "CUST 0")},
       true},
      {"a node two parents link, merged away through one and freed",
       {F(VI, reached_twice, 1024)},
       {F(VI, free_names_live, NIL, 1024), child_link(VI, 1024, 1, NIL), stale,
        K(VI, key_not_below, 512, "VIDEO 4", 0, "VIDEO 1"), F(VD, named_twice, 60, 2)},
       false},
      {"stale keys without a freed node in the tree", {F(VI, reached_twice, 1024)}, {stale}, true},
      {"a freed node in the tree, no node reached twice before",
       {child_link(VI, 1024, 1, NIL)},
       {F(VI, free_names_live, NIL, 1024), stale},
       true},
      {"a key spelling the checker's words is not a node on both lists",
       {F(VI, reached_twice, 1024)},
       {K(VI, key_names_other_key, 0, " names a node of the", 60, "x"), stale},
       true},
      {"a key spelling 'reached twice' is not a node reached twice",
       {K(VI, key_names_other_key, 0, "reached twice in the", 60, "x")},
       {F(VI, free_names_live, NIL, 1024)},
       true},
      {"a freed node in the other index's tree",
       {F(CI, reached_twice, 1024)},
       {F(CI, free_names_live, NIL, 1024), stale},
       true},
      {"another key naming the removed record",
       {K(CI, key_names_other_key, 0, "CUST 8", 0, "CUST 0")},
       {K(CI, key_names_other_key, 0, "CUST 8", 0, "CUST 0"), K(CI, key_names_not_live, 0, "CUST 0", 0)},
       true},
  };
  // Each case's description is the failure message, because the lists are long.
  for (const in_context& c : cases) EXPECT_EQ(!new_faults(c.before, c.after).empty(), c.is_new) << c.what;
}

// dir is declared before files, so it is built first and destroyed last; SetUp then fills the open
// file set with the sample shop.
struct OracleShopTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override { build_sample_shop(); }
};

// Each fault the checker finds in each kind of damage belongs to a named
// class.
TEST_F(OracleShopTest, EveryFaultOfEveryKindOfDamageHasANamedClass) {
  // The sample shop must check clean, so that every fault found later comes from the damage; its
  // bytes are kept to undo each case.
  ASSERT_TRUE(faults_of(dir.path()).empty());
  const auto clean = shop_bytes(dir.path());
  for (const damage_case& c : sample_shop_damage()) {
    // Each damage is applied to the clean shop alone, because restore_shop puts the saved bytes
    // back before the next case and damage never piles up.
    c.apply();
    const std::vector<fault> faults = faults_of(dir.path());
    // A damage the checker misses also fails the test, since its faults would then never be
    // classed.
    EXPECT_FALSE(faults.empty()) << c.what;
    for (const fault& f : faults) {
      // The test treats a class containing '#' or the text KEY as not a named one, and the message
      // shows the fault and its class.
      const std::string cls = fault_class(f);
      EXPECT_EQ(cls.find('#'), std::string::npos) << c.what << ": " << describe(f) << " -> " << cls;
      EXPECT_EQ(cls.find("KEY"), std::string::npos) << c.what << ": " << describe(f) << " -> " << cls;
    }
    restore_shop(dir.path(), clean);
  }
}

TEST_F(OracleShopTest, ADuplicateKeptOutOfTheIndexIsKnownDamageNotAFault) {
  // A video is stored a second time outside the index, then written out by files_to_disk before
  // the checker reads the directory.
  append_unindexed_video(film(3));
  files_to_disk();
  EXPECT_TRUE(faults_of(dir.path()).empty());
  // The checker reports this as known damage, a single duplicates_kept_out in the video file with
  // no position, and not as a fault.
  EXPECT_EQ(known_damage_of(dir.path()), std::vector<fault>{F(VD, duplicates_kept_out)});
}

}  // namespace
