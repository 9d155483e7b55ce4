#pragma once
// What the fuzzing targets hold the files to: the faults the storage
// checker finds in a shop directory, as values.  Every target asks here and
// nowhere else, so a fuller checker changes the targets in this one place.
// The rule works on the faults' kinds and positions, never on their words.
#include <string>
#include <vector>

#include "storage/check.h"

// Every fault of the six files in dir, found by the whole-directory
// checker (check_shop): chains, free lists, indexes and the customers'
// chains of transactions.  Empty when they are consistent.  A file that
// cannot be opened is one fault of kind unopenable.
std::vector<fault> faults_of(const std::string& dir);

// The faults, and besides them the live records that repair keeps out of
// their index because an indexed record has the same key: not faults, but
// once the indexed one is removed the other is a live record missing from
// its index (the checker counts them; here one fault of kind
// duplicates_kept_out for each data file that has them).  What a run is
// held to at its start and after a repair.
std::vector<fault> known_damage_of(const std::string& dir);

// The damage a fault stands for: its file and the kind of damage, without
// positions or keys.  A change to files that were already damaged moves
// the damage around without making it worse, and the checker then reports
// it as another fault:
//  - a push onto a damaged free list moves the bad link one place down
//    the list (a head naming a live record becomes a link naming it), and
//    freeing the live record it names makes the list loop back to it;
//  - a split or merge of a damaged index moves keys and links to other
//    nodes, where the same damage shows at other positions, and a node cut
//    short by its key count may be rewritten as an ordinary one while its
//    wrong keys go elsewhere;
//  - unlinking a record next to a broken link moves the link to the record
//    before it.
// So each class is wide enough to hold those renamings and no wider:
//  - per data file: its size; its chain (first, next, prev, last); its free
//    list (every link and loop); its records lost to both; and apart, a
//    record whose next link names itself, on the free list or on the
//    chain: the program refuses to take such a record off the free list,
//    and nothing else changes it, so it never legitimately becomes a list
//    naming a live record (a longer loop does, as records are taken off
//    it, and no operation can see that loop without walking the list);
//  - per index: its size; the tree's shape (key counts, leaves, depths,
//    children, nodes reached twice); the order of its keys; keys naming
//    no record, a record not live, or a record with another key (three
//    classes); the free list of nodes; nodes lost to both; live records
//    named by more than one key; live records missing from it, and
//    duplicates kept out of it (known_damage_of);
//  - the customers' chains of transactions, all of them one class;
//  - misc.dat's size; a file that cannot be opened or read.
std::string fault_class(const fault& f);

// The rule of every run: the faults after it whose classes none of the
// faults before it had.  Some faults stand for more than their own class,
// read among the faults listed with them:
//  - a key or a customer's first transaction or chain_next naming a record
//    that is not live, where that record is listed as lost (neither on the
//    chain nor on the free list), stands for the file's lost records: a
//    record appended after the chain's last while a damaged link cuts the
//    chain short is lost to the checker with its key;
//  - a key or a customer's chain naming a record that is not live and
//    not listed as lost (so a record on the free list) stands also for
//    that file's free list: a free list that loops back to its head still
//    leads to the head once the program has taken it, and when a damaged
//    link cuts the chain short of the new record too, the checker finds
//    it on the free list rather than on the chain;
//  - a key naming a record that does not carry it (not live, or with
//    another key) stands also for that one entry, the same key naming
//    the same record: the program removes the record through its own key
//    and frees it, or stores another record there, without seeing the
//    damaged entry elsewhere in the tree;
//  - a live record named by more than one key stands for an entry naming
//    that record, and so does a key naming it that does not carry it:
//    the record is removed through one of its keys and freed, and the
//    other names a free record, or, once a store fills it, a record with
//    another key;
//  - a free-list link naming a live record (one record on both lists)
//    stands for the free list and for the chain of its file: a removal
//    frees a record that a damaged link elsewhere on the chain still leads
//    to;
//  - a node reached twice in the tree stands for the free list of nodes
//    too: a merge frees it through one parent while the other still links
//    it.  And where an index's free list of nodes names a node of the
//    tree, the faults of its keys (naming a record that does not carry
//    them, out of order, a record named twice) stand for that free list:
//    the checker reads the freed node's free link as a child link, into
//    nodes freed before it whose stale keys name records freed or named
//    again since;
//  - a live record missing from its index, beside a damaged chain of its
//    file, stands for that chain too: once the chain leads into the free
//    list through such a record, the free records behind it are live to
//    the checker, and rightly in no index.
// Damage that was there and moved is not a finding; a new kind of damage
// anywhere (a chain fault in a file whose chain was sound, an owner-chain
// fault where there was none, a key naming a free record where no key
// did) is.
std::vector<fault> new_faults(const std::vector<fault>& before, const std::vector<fault>& after);
