#include "admin/sync/shop_identity.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

std::string real_path(const std::string& dir) {
  char real[PATH_MAX];
  std::string path = ::realpath(dir.c_str(), real) ? std::string(real) : dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The machine's own id, which stays when the host is renamed; a host
// without one (a container) is told by its name.
std::string machine_name() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in >> id && !id.empty()) return id;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string("host ") + host;
  return "unknown";
}

}  // namespace

shop_identity identity_of(const std::string& dir) { return {real_path(dir), machine_name()}; }

std::string name_of_dir(const std::string& dir) {
  const std::string path = real_path(dir);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string where_is(const shop_identity& shop, const shop_identity& here) {
  return shop.machine == here.machine ? shop.directory : shop.directory + " on another machine";
}
