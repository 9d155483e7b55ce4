#pragma once
// A storage_io for crash tests.  It numbers the points where a change can
// be cut short (every write, sync and truncation, in order) and, at a
// chosen point, either throws power_cut (the process stops there: nothing
// after it reaches the files) or makes the call fail as a full or failing
// disk would.  It also keeps what a power loss could lose: per file, the
// bytes as last synced and the writes since, cut into 512-byte sectors,
// so that any subset of those sectors can be laid over the synced bytes
// afterwards (a write torn across sectors among them).
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/disk/io.h"

struct power_cut {};

// The files of a directory, by name.
using dir_image = std::map<std::string, std::vector<unsigned char>>;
dir_image read_dir_image(const std::vector<std::string>& names);
void write_dir_image(const dir_image& image);
// The image as the next start-up makes it: the finished changes of the
// directory's journal (when they are whole) laid over the files, which
// may not hold them all yet (a kill before the files were written, a
// power loss that kept some of their pages from the disk).
dir_image as_started(dir_image image);

class fault_io final : public storage_io {
 public:
  enum class mode { count, cut, fail };
  mode how = mode::count;
  int at = -1;       // the point to cut or fail at, counting from 1
  int err = ENOSPC;  // errno of a failed call
  int points = 0;    // points passed so far
  int changes = 0;   // changes made so far (their steps ended)
  // Called after each change has been made.
  std::function<void()> on_step_end;
  // Called at each point before the call is made (or cut, or failed).
  std::function<void()> at_point;

  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  void change_made() override {
    ++changes;
    if (on_step_end) on_step_end();
  }

  // Files written by an earlier process and not yet synced (it was killed
  // after writing): by name, the bytes the disk holds for sure.  When the
  // set first touches such a file, what it holds beyond those bytes counts
  // as writes not yet synced, sector by sector, which a power loss may
  // keep or drop as it may this process's own.
  dir_image carried;

  // The files as a power loss at the current moment could leave them:
  // each image keeps some subset of the unsynced writes (all subsets when
  // there are few, else `samples` random ones and the two extremes).
  std::vector<dir_image> power_loss_images(std::mt19937& rng, int samples) const;

 private:
  struct op {
    bool truncate;
    off_t pos;
    std::vector<unsigned char> bytes;
  };
  struct file_model {
    std::string name;
    std::vector<unsigned char> durable;
    std::vector<op> unsynced;
  };
  static file_model carried_model(const std::string& name, const std::vector<unsigned char>& durable,
                                  const std::vector<unsigned char>& now);
  // false: fail this call.
  bool pass_point();
  file_model* model(int fd);
  std::map<int, file_model> files_;
};
