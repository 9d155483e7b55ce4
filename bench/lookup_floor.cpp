// What a lookup in a tree of 512-byte nodes costs at 100,000, 1,000,000
// and 10,000,000 keys, and whether anything held in memory beats the
// program's own walk.  The node size is the index files' format; this
// measures the floor it sets, on our files only (index_bench has the
// peers).
//
// For each size the video files are built, then described: the tree's
// levels (nodes and keys on each), and per lookup of a sampled key the
// nodes the walk touches, the 64-byte lines of them it reads (the count,
// the probed keys, the child or record position: an upper bound on the
// processor's cache misses, which a virtual machine without a counter
// unit cannot count), the pages our cache had to read from the system
// (pread: the misses of the 64 MiB page cache) and the page faults of the
// lookups (the index and record files are searched through mappings).
//
// Then, timed in interleaved rounds (the first turning), the same lookups
// made four ways:
//   ours         btree_search: the index searched in place through its
//                read-only mapping, the record copied from video.dat's
//   mapped       the index file mapped read-only (as the record files
//                are already read), nodes searched in place in the map
//   upper+cache  the levels above the leaves held decoded in memory (keys
//                folded, children as indexes), the leaf through our cache
//   upper+map    the same, the leaf searched in the map
// Every way reads the record and checks its key.  The prototypes read
// the files as they stand; in the program a map of the index would be
// current after every change (changes are written into the files before
// the next key), and the decoded levels would have to be redone for the
// nodes a change writes.
//
//   lookup_floor [--rounds=N (5)] [--keys=100000,1000000,10000000] [--lookups=N (200000)]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "storage/btree.h"
#include "storage/file_set.h"
#include "storage/record.h"

namespace {

using key20 = std::array<u8, KEY_LEN>;
using record = std::array<u8, VIDEO_LEN>;
using clock_type = std::chrono::steady_clock;
constexpr int SAMPLE = 1 << 20;
constexpr int BUILD_BATCH = 1000;
constexpr int LINE = 64;

struct options {
  int rounds = 5;
  std::vector<int> sizes{100000, 1000000, 10000000};
  int lookups = 200000;
} opt;

enum way { OURS = 0, MAPPED = 1, UPPER_CACHE = 2, UPPER_MAP = 3, WAYS = 4 };
const char* way_name(int w) {
  static const char* names[] = {"ours", "mapped", "upper+cache", "upper+map"};
  return names[w];
}

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Page faults of this thread, minor and major.
long thread_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

key20 folded(key20 k) {
  for (u8& c : k) c = FOLD[c];
  return k;
}

record record_for(const key20& k) {
  record r{};
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  std::copy(k.begin(), k.end(), r.begin() + V_TITLE);
  return r;
}

// A read-only shared mapping of a whole file.
struct file_map {
  const u8* p = nullptr;
  std::size_t len = 0;
  void open_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    len = static_cast<std::size_t>(st.st_size);
    void* m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) std::abort();
    p = static_cast<const u8*>(m);
  }
  ~file_map() {
    if (p != nullptr) munmap(const_cast<u8*>(p), len);
  }
};

// A node above the leaves, decoded: keys folded (compared with memcmp),
// children as indexes into the decoded nodes, or as a leaf's position.
struct upper_node {
  int count = 0;
  bool children_are_leaves = false;
  std::array<std::array<u8, KEY_LEN>, ORDER - 1> keys{};
  std::array<recpos, ORDER - 1> data{};
  std::array<std::int32_t, ORDER> child{};  // an index into upper, or a leaf's position
};

struct shop {
  int n = 0;
  std::string dir;
  counting_io io;
  std::unique_ptr<file_set> fs;
  std::vector<key20> keys;
  std::vector<int> sample;
  file_map idx, dat;
  std::vector<upper_node> upper;
  std::vector<long long> level_nodes, level_keys;

  keyed_file video() { return keyed_file_of(*fs, VIDEO_LAYOUT); }

  void build(int count) {
    n = count;
    std::mt19937 rng(777u + static_cast<unsigned>(count));
    std::set<key20> seen;
    dir = make_bench_dir("lookup");
    fs = open_shop(dir, false, &io);
    const keyed_file f = video();
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (static_cast<int>(keys.size()) < count) {
      step s(*fs);
      for (int i = 0; i < BUILD_BATCH && static_cast<int>(keys.size()) < count;) {
        key20 k{};
        k.fill(' ');
        const int len = 12 + static_cast<int>(rng() % 9);
        for (int j = 0; j < len; ++j) k[static_cast<std::size_t>(j)] = static_cast<u8>(alphabet[rng() % 62]);
        if (!seen.insert(folded(k)).second) continue;
        file_header h = read_header(f.data);
        const recpos p = choose_record_position(f.data, h);
        record r = record_for(k);
        if (index_insert(f, p, k.data()) != 0) std::abort();
        link_and_store(f.data, p, r, h);
        keys.push_back(k);
        ++i;
      }
      s.commit();
    }
    fs->checkpoint();
    for (int i = 0; i < SAMPLE; ++i) sample.push_back(static_cast<int>(rng() % keys.size()));
    idx.open_file(dir + "/video.idx");
    dat.open_file(dir + "/video.dat");
    describe_and_decode();
  }

  // Level by level from the root: counts, and the decoded upper levels.
  void describe_and_decode() {
    std::vector<recpos> level{0};
    std::vector<std::int32_t> decoded_at;  // of each node of the level, where it is decoded (-1: a leaf)
    // The parents of this level's nodes: upper index and child slot.
    std::vector<std::pair<std::int32_t, int>> parent_slot{{-1, 0}};
    while (!level.empty()) {
      std::vector<recpos> next;
      std::vector<std::pair<std::int32_t, int>> next_parent;
      long long nkeys = 0;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const node_ref nr{idx.p + level[i]};
        nkeys += nr.count();
        if (nr.is_leaf()) {
          if (parent_slot[i].first >= 0) {
            upper_node& u = upper[static_cast<std::size_t>(parent_slot[i].first)];
            u.child[static_cast<std::size_t>(parent_slot[i].second)] = level[i];
            u.children_are_leaves = true;
          }
          continue;
        }
        const auto at = static_cast<std::int32_t>(upper.size());
        upper.emplace_back();
        upper_node& u = upper.back();
        u.count = nr.count();
        for (int k = 0; k < u.count; ++k) {
          const auto ks = static_cast<std::size_t>(k);
          for (int b = 0; b < KEY_LEN; ++b) u.keys[ks][static_cast<std::size_t>(b)] = FOLD[nr.key(k)[b]];
          u.data[ks] = nr.data_pos(k);
        }
        if (parent_slot[i].first >= 0)
          upper[static_cast<std::size_t>(parent_slot[i].first)].child[static_cast<std::size_t>(parent_slot[i].second)] =
              at;
        for (int c = 0; c <= u.count; ++c) {
          next.push_back(nr.child(c));
          next_parent.emplace_back(at, c);
        }
      }
      level_nodes.push_back(static_cast<long long>(level.size()));
      level_keys.push_back(nkeys);
      level = std::move(next);
      parent_slot = std::move(next_parent);
    }
  }

  // Per lookup, untimed: nodes touched, lines of them read, pages our
  // cache read from the system.
  void count_path(double& nodes, double& lines, double& preads, double& faults) {
    long long tn = 0, tl = 0;
    const int m = std::min<int>(SAMPLE, 100000);
    for (int s = 0; s < m; ++s) {
      const key20 fk = folded(keys[static_cast<std::size_t>(sample[static_cast<std::size_t>(s)])]);
      for (recpos p = 0;;) {
        ++tn;
        const node_ref nr{idx.p + p};
        std::set<int> touched{COUNT_OFFSET / LINE};
        int lo = 0, hi = nr.count() - 1, found = -1;
        while (lo <= hi) {
          const int mid = (lo + hi) / 2;
          touched.insert(nr.key_at(mid) / LINE);
          touched.insert((nr.key_at(mid) + KEY_LEN - 1) / LINE);
          int c = 0;
          for (int b = 0; b < KEY_LEN && c == 0; ++b)
            c = static_cast<int>(FOLD[nr.key(mid)[b]]) - static_cast<int>(fk[static_cast<std::size_t>(b)]);
          if (c == 0) {
            found = mid;
            break;
          }
          if (c < 0)
            lo = mid + 1;
          else
            hi = mid - 1;
        }
        if (found >= 0) {
          touched.insert(nr.data_at(found) / LINE);
          tl += static_cast<long long>(touched.size());
          break;
        }
        touched.insert(nr.child_at(lo) / LINE);
        tl += static_cast<long long>(touched.size());
        p = nr.child(lo);
        if (is_nil(p)) std::abort();
      }
    }
    nodes = static_cast<double>(tn) / m;
    lines = static_cast<double>(tl) / m;
    // Our cache's misses over a whole timed run's worth, after a warm run.
    // Since the lookup searches the index through a mapping, what it takes
    // from the system shows as page faults of the mappings (minor: the page
    // was in the system's cache) rather than as preads.
    run(OURS, 0);
    const std::uint64_t r0 = io.preads;
    const long f0 = thread_faults();
    run(OURS, 1);
    preads = static_cast<double>(io.preads - r0) / opt.lookups;
    faults = static_cast<double>(thread_faults() - f0) / opt.lookups;
  }

  // The record at d from the map, its key checked.
  void record_from_map(recpos d, const u8* key, record& rec) const {
    std::memcpy(rec.data(), dat.p + d, VIDEO_LEN);
    if (compare_keys(rec.data() + V_TITLE, key) != 0) std::abort();
  }

  // Down the decoded levels to the leaf; the record when an upper key
  // matched (out.first NIL: a leaf's position in out.second).
  std::pair<recpos, recpos> upper_walk(const key20& fk) const {
    const upper_node* u = &upper[0];
    for (;;) {
      int lo = 0, hi = u->count - 1;
      while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::memcmp(u->keys[static_cast<std::size_t>(mid)].data(), fk.data(), KEY_LEN);
        if (c == 0) return {u->data[static_cast<std::size_t>(mid)], NIL};
        if (c < 0)
          lo = mid + 1;
        else
          hi = mid - 1;
      }
      const std::int32_t c = u->child[static_cast<std::size_t>(lo)];
      if (u->children_are_leaves) return {NIL, c};
      u = &upper[static_cast<std::size_t>(c)];
    }
  }

  int run(int w, int round) {
    const std::size_t from = static_cast<std::size_t>(round) * static_cast<std::size_t>(opt.lookups);
    const keyed_file f = video();
    record rec{};
    for (std::size_t i = from; i < from + static_cast<std::size_t>(opt.lookups); ++i) {
      const key20& k = keys[static_cast<std::size_t>(sample[i % SAMPLE])];
      switch (w) {
        case OURS: {
          recpos p = NIL;
          btree_search(f, p, rec, k.data());
          if (is_nil(p)) std::abort();
          break;
        }
        case MAPPED:
          for (recpos p = 0;;) {
            const node_ref nr{idx.p + p};
            const search_result r = node_search(nr, k.data());
            if (r.found) {
              record_from_map(nr.data_pos(r.index), k.data(), rec);
              break;
            }
            p = nr.child(r.index);
            if (is_nil(p)) std::abort();
          }
          break;
        case UPPER_CACHE:
        case UPPER_MAP: {
          const key20 fk = folded(k);
          if (upper.empty()) std::abort();
          const auto [d, leaf] = upper_walk(fk);
          if (!is_nil(d)) {
            record_from_map(d, k.data(), rec);
            break;
          }
          if (w == UPPER_MAP) {
            const node_ref nr{idx.p + leaf};
            const search_result r = node_search(nr, k.data());
            if (!r.found) std::abort();
            record_from_map(nr.data_pos(r.index), k.data(), rec);
          } else {
            const node_ref nr{fs->view(VIDEO_IDX, leaf, NODESIZE)};
            const search_result r = node_search(nr, k.data());
            if (!r.found) std::abort();
            const recpos d2 = nr.data_pos(r.index);
            read_record(f.data, d2, rec);
            if (compare_keys(rec.data() + V_TITLE, k.data()) != 0) std::abort();
          }
          break;
        }
      }
    }
    return opt.lookups;
  }

  ~shop() {
    fs.reset();
    remove_bench_dir(dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!parse_bench_args("lookup_floor", argc, argv,
                        {int_flag("--rounds=", opt.rounds),
                         int_flag("--lookups=", opt.lookups),
                         {"--keys=", [](const char* v) { opt.sizes = size_list(v); }}}))
    return 2;
  if (opt.rounds < 1 || opt.lookups < 1 || opt.sizes.empty()) return 2;
  std::fprintf(stderr, "load at start %s\n", load().c_str());
  std::vector<std::unique_ptr<shop>> shops;
  for (int n : opt.sizes) {
    shops.push_back(std::make_unique<shop>());
    shops.back()->build(n);
    std::fprintf(stderr, "built %d keys\n", n);
  }

  std::printf(
      "| keys | levels | nodes per level, root first | keys per node (all) | nodes/lookup | lines/lookup | "
      "our cache's preads/lookup | page faults/lookup | index bytes | decoded upper levels, bytes |\n");
  std::printf("|--:|--:|---|--:|--:|--:|--:|--:|--:|--:|\n");
  for (auto& s : shops) {
    double nodes = 0, lines = 0, preads = 0, faults = 0;
    s->count_path(nodes, lines, preads, faults);
    std::string per_level;
    long long total_nodes = 0, total_keys = 0;
    for (std::size_t l = 0; l < s->level_nodes.size(); ++l) {
      per_level += (l > 0 ? ", " : "") + std::to_string(s->level_nodes[l]);
      total_nodes += s->level_nodes[l];
      total_keys += s->level_keys[l];
    }
    std::printf("| %s | %zu | %s | %.1f | %.2f | %.2f | %.2f | %.3f | %zu | %zu |\n", size_name(s->n).c_str(),
                s->level_nodes.size(), per_level.c_str(),
                static_cast<double>(total_keys) / static_cast<double>(total_nodes), nodes, lines, preads, faults,
                s->idx.len, s->upper.size() * sizeof(upper_node));
  }

  // [shop][way] -> per round ns, cpu
  std::vector<std::array<std::vector<double>, WAYS>> ns(shops.size()), cpu(shops.size());
  for (int round = 0; round <= opt.rounds; ++round) {
    std::fprintf(stderr, "round %d%s, load %s\n", round, round == 0 ? " (warm-up)" : "", load().c_str());
    for (std::size_t si = 0; si < shops.size(); ++si) {
      for (int k = 0; k < WAYS; ++k) {
        const int w = (round + k) % WAYS;
        const double c0 = thread_cpu_ns();
        const auto t0 = clock_type::now();
        const int ops = shops[si]->run(w, round + 2);
        const auto t1 = clock_type::now();
        const double c1 = thread_cpu_ns();
        const double t = std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
        std::fprintf(stderr, "  %s %s: %.0f ns/lookup (cpu %.0f)\n", size_name(shops[si]->n).c_str(), way_name(w), t,
                     (c1 - c0) / ops);
        if (round == 0) continue;
        ns[si][static_cast<std::size_t>(w)].push_back(t);
        cpu[si][static_cast<std::size_t>(w)].push_back((c1 - c0) / ops);
      }
    }
  }
  std::printf("\n| keys | way | ns/lookup: median | range | ours/this (range) | cpu ns/lookup | ours/this cpu |\n");
  std::printf("|--:|---|--:|--:|--:|--:|--:|\n");
  for (std::size_t si = 0; si < shops.size(); ++si) {
    for (int w = 0; w < WAYS; ++w) {
      const auto& v = ns[si][static_cast<std::size_t>(w)];
      const auto& c = cpu[si][static_cast<std::size_t>(w)];
      std::vector<double> ratio, cratio;
      for (std::size_t r = 0; r < v.size(); ++r) {
        ratio.push_back(ns[si][OURS][r] / v[r]);
        cratio.push_back(cpu[si][OURS][r] / c[r]);
      }
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      const auto [rlo, rhi] = std::minmax_element(ratio.begin(), ratio.end());
      std::printf("| %s | %s | %.0f | %.0f-%.0f | %.2fx (%.2f-%.2f) | %.0f | %.2fx |\n",
                  size_name(shops[si]->n).c_str(), way_name(w), median(v), *lo, *hi, median(ratio), *rlo, *rhi,
                  median(c), median(cratio));
    }
  }
  std::printf("Load (1, 5, 15 min) at the end: %s\n", load().c_str());
  return 0;
}
