#pragma once
// The one walk of an index file's tree, for the checker, the admin
// commands' readers and repair: depth first from the root at offset 0,
// each node's children and keys in key order.  It is bounded, so that a
// damaged tree ends the walk instead of looping or overrunning: a child
// link outside the file, a node reached a second time and a path deeper
// than MAX_DEPTH are reported and not followed, and a node whose count is
// out of range is not looked into.
#include <functional>
#include <vector>

#include "storage/disk/layout.h"

enum class skipped_link { outside, twice, too_deep };

class tree_visitor {
 public:
  virtual ~tree_visitor() = default;
  // A child link not followed: child i of node from leads to `to`.
  virtual void skipped(recpos /*from*/, int /*i*/, recpos /*to*/, skipped_link /*why*/) {}
  virtual void unreadable(recpos /*pos*/) {}
  // A node, read, at its depth (the root at 0), with the keys around it in
  // its parent (null: unbounded on that side).  false: its children and
  // keys are not walked.
  virtual bool node(recpos /*pos*/, int /*depth*/, node_ref /*n*/, const u8* /*low*/, const u8* /*high*/) {
    return true;
  }
  // Key i of node pos, in key order among the walk's keys.
  virtual void entry(recpos /*pos*/, node_ref /*n*/, int /*i*/) {}
};

// The NODESIZE bytes of the node at pos: read into scratch, or where they
// already lie in memory; null when they cannot be read.
using node_reader = std::function<const u8*(recpos pos, u8* scratch)>;

// Walks a file of `nodes` whole nodes (none: an empty index).  Returns
// which nodes the tree reached, one flag per node.
std::vector<u8> walk_tree(recpos nodes, const node_reader& read, tree_visitor& v);
