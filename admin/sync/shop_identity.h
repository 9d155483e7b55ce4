#pragma once
// Which shop a directory is, as the chain's database records it beside
// the shop's name: the directory's real path and the machine it is on.
// Two shops in ~/shop on two machines have the same path; a shop moved to
// another directory or machine is the same shop only when its owner says
// so (sync --moved).
#include <string>

struct shop_identity {
  std::string directory;  // the real path, links resolved
  std::string machine;    // /etc/machine-id, else the host's name
  bool operator==(const shop_identity&) const = default;
};

shop_identity identity_of(const std::string& dir);

// The name a shop syncs under unless --shop gives one: its directory's.
std::string name_of_dir(const std::string& dir);

// The shop an identity names, for a message: "/srv/shop" on this
// machine, "/srv/shop on another machine" elsewhere.
std::string where_is(const shop_identity& shop, const shop_identity& here);
