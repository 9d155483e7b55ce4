// The fuzzing oracle's rule: damage that was there and an operation moved
// is not new, a new kind of damage is, and every fault the checker can
// report falls into one of the named classes.
#include <gtest/gtest.h>

#include "fuzz/oracle.h"
#include "tests/support/shop_damage.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

struct renaming {
  const char* before;
  const char* after;
  bool is_new;
};

// Pairs of a fault before a run and one after it, as the checker words
// them.
const renaming renamings[] = {
    // A push moves a bad free-list link one place down; freeing the live
    // record it names makes the list loop back.
    {"video.dat: header: free list head 120 names a live record",
     "video.dat: record 300: free list link 120 names a live record", false},
    {"video.dat: record 300: free list link 120 names a live record", "video.dat: record 120: free list link 300 loops back",
     false},
    {"customer.idx: free list head in misc.dat 1024 names a node of the tree",
     "customer.idx: node 1536: free list link 1024 loops back", false},
    {"video.dat: record 300: free list link 9999 names no record of the file",
     "video.dat: record 300: free list link 2400 names a live record", false},
    // A record taken off a free list that loops on it stays named by the
    // list while it is live; a longer loop is only seen by walking it.
    {"transaction.dat: record 0: free list link 0 loops back", "transaction.dat: header: free list head 0 names a live record",
     true},
    {"transaction.dat: record 0: free list link 0 loops back", "transaction.dat: record 0: free list link 0 loops back",
     false},
    {"transaction.dat: record 44: free list link 0 loops back", "transaction.dat: header: free list head 0 names a live record",
     false},
    {"transaction.dat: record 0: free list link 0 loops back", "transaction.dat: record 440: free list link 0 loops back",
     true},
    {"video.dat: record 0: the chain loops back to record 0", "video.dat: record 0: free list link 0 loops back",
     false},
    {"video.dat: record 60: the chain loops back to record 0", "video.dat: record 0: free list link 0 loops back",
     true},
    {"video.idx: node 1024: free list link 512 loops back", "video.idx: free list head in misc.dat 512 names a node of the tree",
     false},
    // Splits and merges carry index damage to other nodes.
    {"video.idx: node 512: key count 40 outside 0..18", "video.idx: node 1024: 3 keys, fewer than the 8 a node keeps",
     false},
    {"video.idx: node 512: key 'Film 09' is not above 'Film 10'",
     "video.idx: node 1536: key 'Film 12' is not below its parent's 'Film 11'", false},
    {"video.idx: node 0: key 'Film 03' names record 180, whose key is 'Film 04'",
     "video.idx: node 512: key 'Film 04' names record 240, whose key is 'Film 03'", false},
    // Unlinking next to a broken link moves it to the record before.
    {"customer.dat: record 232: next 9999 names no record of the file", "customer.dat: record 116: prev is 0, the record before it is -1",
     false},
    {"customer.dat: record 116: first transaction 88 names a transaction that is not live",
     "transaction.dat: record 44: chain_prev is 0, the transaction before it is -1", false},
    // New kinds of damage.
    {"video.dat: record 300: free list link 120 loops back", "video.dat: record 60: next 7 names no record of the file",
     true},
    {"video.dat: header: free list head 120 names a live record",
     "customer.dat: header: free list head 116 names a live record", true},
    {"video.dat: record 60: next 7 names no record of the file",
     "video.dat: record 120: neither on the chain nor on the free list", true},
    {"video.dat: record 60: prev is 0, the record before it is -1",
     "customer.dat: record 116: last transaction is 44, its chain ends at 88", true},
    {"video.idx: node 0: key 'Film 03' names record 180, whose key is 'Film 04'",
     "video.idx: node 0: key 'Film 05' names record 300 of video.dat, which is not live", true},
    {"video.idx: node 512: key count 40 outside 0..18", "video.idx: node 512: key 'Film 09' is not above 'Film 10'",
     true},
    {"video.idx: node 512: key count 40 outside 0..18", "customer.idx: node 512: key count 40 outside 0..18", true},
    {"video.idx: node 512: neither in the tree nor on the free list",
     "video.dat: record 60: key 'Film 01' is not in video.idx", true},
    // A key's own bytes never choose the class.
    {"video.idx: node 0: key 'free list' names record 60, whose key is 'x'",
     "video.idx: node 512: key 'Film 01' names record 120, whose key is 'Film 02'", false},
    {"video.idx: node 0: key 'loops back' names record 60, whose key is 'x'",
     "video.idx: free list head in misc.dat 512 loops back", true},
};

TEST(OracleTest, MovedDamageIsNotNewAndANewKindIs) {
  for (const renaming& r : renamings) {
    const std::vector<std::string> fresh = new_faults({r.before}, {r.after});
    EXPECT_EQ(!fresh.empty(), r.is_new) << "before: " << r.before << "\nafter:  " << r.after << "\nclasses: "
                                        << fault_class(r.before) << " / " << fault_class(r.after);
  }
}

TEST(OracleTest, OnlyTheFaultsOfANewClassAreReported) {
  const std::vector<std::string> before = {"video.dat: record 300: free list link 120 loops back"};
  const std::vector<std::string> after = {"video.dat: record 360: free list link 300 loops back",
                                          "video.dat: record 60: next 7 names no record of the file",
                                          "video.dat: record 60: prev is 0, the record before it is -1"};
  EXPECT_EQ(new_faults(before, after), std::vector<std::string>(after.begin() + 1, after.end()));
  EXPECT_TRUE(new_faults(after, before).empty()) << "a run that mends damage leaves nothing new";
}

struct in_context {
  const char* what;
  std::vector<std::string> before;
  std::vector<std::string> after;
  bool is_new;
};

TEST(OracleTest, FaultsReadAmongTheFaultsListedWithThem) {
  const std::string loop = "video.dat: record 120: the chain loops back to record 60";
  const std::string lost180 = "video.dat: record 180: neither on the chain nor on the free list";
  const std::string lost2100 = "video.dat: record 2100: neither on the chain nor on the free list";
  const std::string key2100 = "video.idx: node 0: key 'VIDEO 35' names record 2100 of video.dat, which is not live";
  const std::string cut = "transaction.dat: record 44: next 9 names no record of the file";
  const std::string lost88 = "transaction.dat: record 88: neither on the chain nor on the free list";
  const std::string first88 = "customer.dat: record 0: first transaction 88 names a transaction that is not live";
  const std::string next132 = "transaction.dat: record 0: chain_next 132 names a transaction that is not live";
  const in_context cases[] = {
      {"a record appended behind a loop in the chain is lost with its key", {loop, lost180},
       {loop, lost180, lost2100, key2100}, false},
      {"a key naming a free record is new", {loop, lost180}, {loop, lost180, key2100}, true},
      {"a key naming a free record, beside the lost ones", {loop, lost180, lost2100}, {loop, lost180, key2100}, true},
      {"a record taken off a looping free list behind a chain cut short",
       {"video.dat: header: last is 2340, the chain ends at 480", "video.dat: record 0: free list link 2100 loops back"},
       {"video.dat: header: last is 2100, the chain ends at 480", key2100}, false},
      {"a key naming a free record, the free list sound before",
       {"video.dat: header: last is 2340, the chain ends at 480"},
       {"video.dat: header: last is 2100, the chain ends at 480", key2100}, true},
      {"a customer's chain leading to a lost transaction", {cut, lost88}, {cut, lost88, first88}, false},
      {"a customer's chain leading to a freed transaction", {cut, lost88}, {cut, lost88, next132}, true},
      {"a record freed while the chain still loops back to it",
       {"video.dat: record 1260: the chain loops back to record 240"},
       {"video.dat: header: free list head 240 names a live record"}, false},
      {"records taken off a free list that loops back", {"video.dat: record 0: free list link 2100 loops back"},
       {"video.dat: record 0: free list link 2100 names a live record"}, false},
      {"a record whose free link names itself taken off the list", {"video.dat: record 300: free list link 300 loops back"},
       {"video.dat: header: free list head 300 names a live record"}, true},
      {"a record freed and left on the chain, chain and free list sound", {lost180},
       {lost180, "video.dat: header: free list head 240 names a live record"}, true},
      {"a record on both lists before, the chain broken after",
       {"video.dat: header: free list head 240 names a live record"},
       {"video.dat: record 240: prev is 60, the record before it is 1260"}, false},
      {"free records read as the chain through a record on both lists",
       {"video.dat: record 1260: the chain loops back to record 240"},
       {"video.dat: record 240: prev is 180, the record before it is 1260",
        "video.dat: header: free list head 240 names a live record",
        "video.dat: record 0: key 'VIDEO 0' is not in video.idx"},
       false},
      {"a live record missing from its index, the chain sound", {"video.dat: record 300: free list link 120 loops back"},
       {"video.dat: record 300: free list link 120 loops back", "video.dat: record 0: key 'VIDEO 0' is not in video.idx"},
       true},
      {"a record missing from the index does not excuse a broken chain", {"video.dat: record 0: key 'VIDEO 0' is not in video.idx"},
       {"video.dat: record 0: key 'VIDEO 0' is not in video.idx", "video.dat: record 60: next 7 names no record of the file"},
       true},
      {"the indexed twin of a duplicate that repair kept out of the index removed",
       {"customer.dat: duplicate keys kept out of customer.idx"},
       {"customer.dat: record 1276: key 'CUST 0' is not in customer.idx"}, false},
      {"a duplicate of the other file kept out of its index", {"video.dat: duplicate keys kept out of video.idx"},
       {"customer.dat: record 1276: key 'CUST 0' is not in customer.idx"}, true},
      {"the record a damaged key names removed through its own key",
       {"customer.idx: node 0: key 'CUST 8' names record 0, whose key is 'CUST 0'"},
       {"customer.idx: node 512: key 'CUST 8' names record 0 of customer.dat, which is not live"}, false},
      {"a free record a damaged key names stored again",
       {"video.idx: node 0: key 'Film 09' names record 300 of video.dat, which is not live"},
       {"video.idx: node 0: key 'Film 09' names record 300, whose key is 'Film 41'"}, false},
      {"a record two keys name, removed through one and filled by a store",
       {"video.dat: record 60: named by 2 index keys"},
       {"video.idx: node 512: key 'VIDEO 1' names record 60, whose key is 'VIDEO 0'"}, false},
      {"a record two keys name, removed through one",
       {"video.dat: record 60: named by 2 index keys"},
       {"video.idx: node 512: key 'VIDEO 1' names record 60 of video.dat, which is not live"}, false},
      {"a key naming another record than the one two keys name",
       {"video.dat: record 60: named by 2 index keys"},
       {"video.idx: node 512: key 'VIDEO 1' names record 120, whose key is 'VIDEO 0'"}, true},
      {"the customer index does not answer for the video file",
       {"video.dat: record 60: named by 2 index keys"},
       {"customer.idx: node 512: key 'CUST 1' names record 60, whose key is 'CUST 0'"}, true},
      {"a node two parents link, merged away through one and freed",
       {"video.idx: node 1024: reached twice in the tree"},
       {"video.idx: free list head in misc.dat 1024 names a node of the tree",
        "video.idx: node 1024: child link 1 is -1, not a node of the file",
        "video.idx: node 512: key 'VIDEO 10' names record 600 of video.dat, which is not live",
        "video.idx: node 512: key 'VIDEO 4' is not below its parent's 'VIDEO 1'",
        "video.dat: record 60: named by 2 index keys"},
       false},
      {"stale keys without a freed node in the tree",
       {"video.idx: node 1024: reached twice in the tree"},
       {"video.idx: node 512: key 'VIDEO 10' names record 600 of video.dat, which is not live"}, true},
      {"a freed node in the tree, no node reached twice before",
       {"video.idx: node 1024: child link 1 is -1, not a node of the file"},
       {"video.idx: free list head in misc.dat 1024 names a node of the tree",
        "video.idx: node 512: key 'VIDEO 10' names record 600 of video.dat, which is not live"},
       true},
      {"a key spelling the checker's words is not a node on both lists",
       {"video.idx: node 1024: reached twice in the tree"},
       {"video.idx: node 0: key ' names a node of the tree' names record 60, whose key is 'x'",
        "video.idx: node 512: key 'VIDEO 10' names record 600 of video.dat, which is not live"},
       true},
      {"a key spelling 'reached twice' is not a node reached twice",
       {"video.idx: node 0: key 'reached twice in the tree' names record 60, whose key is 'x'"},
       {"video.idx: free list head in misc.dat 1024 names a node of the tree"}, true},
      {"a freed node in the other index's tree",
       {"customer.idx: node 1024: reached twice in the tree"},
       {"customer.idx: free list head in misc.dat 1024 names a node of the tree",
        "video.idx: node 512: key 'VIDEO 10' names record 600 of video.dat, which is not live"},
       true},
      {"another key naming the removed record",
       {"customer.idx: node 0: key 'CUST 8' names record 0, whose key is 'CUST 0'"},
       {"customer.idx: node 0: key 'CUST 8' names record 0, whose key is 'CUST 0'",
        "customer.idx: node 0: key 'CUST 0' names record 0 of customer.dat, which is not live"},
       true},
  };
  for (const in_context& c : cases)
    EXPECT_EQ(!new_faults(c.before, c.after).empty(), c.is_new) << c.what;
}

struct OracleShopTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override { build_sample_shop(); }
};

// Each fault the checker finds in each kind of damage belongs to a named
// class: a class still carrying a position (#) or a key is a fault text
// the rule does not know, which would make every move of it a finding.
TEST_F(OracleShopTest, EveryFaultOfEveryKindOfDamageHasANamedClass) {
  ASSERT_TRUE(faults_of(dir.path()).empty());
  const auto clean = shop_bytes(dir.path());
  for (const damage_case& c : sample_shop_damage()) {
    c.apply();
    const std::vector<std::string> faults = faults_of(dir.path());
    EXPECT_FALSE(faults.empty()) << c.what;
    for (const std::string& f : faults) {
      const std::string cls = fault_class(f);
      EXPECT_EQ(cls.find('#'), std::string::npos) << c.what << ": " << f << " -> " << cls;
      EXPECT_EQ(cls.find("KEY"), std::string::npos) << c.what << ": " << f << " -> " << cls;
    }
    restore_shop(dir.path(), clean);
  }
}

}  // namespace

namespace {

TEST_F(OracleShopTest, ADuplicateKeptOutOfTheIndexIsKnownDamageNotAFault) {
  append_unindexed_video(film(3));
  EXPECT_TRUE(faults_of(dir.path()).empty());
  EXPECT_EQ(known_damage_of(dir.path()), std::vector<std::string>{"video.dat: duplicate keys kept out of video.idx"});
}

}  // namespace
