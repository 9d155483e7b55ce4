// Replays fuzzing inputs without the fuzzer: each argument is an input
// file or a directory of them; every input is run once through the
// target, which aborts on a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    const fs::path p = fs::absolute(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') paths.push_back(e.path());
    } else if (fs::exists(p)) {
      paths.push_back(p);
    }
  }
  std::sort(paths.begin(), paths.end());
  // Every input is read before the first run: the target works in a
  // directory of its own and may leave the current one.
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const fs::path& p : paths) {
    std::ifstream in(p, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::fprintf(stderr, "replaying %s\n", paths[i].c_str());
    LLVMFuzzerTestOneInput(inputs[i].data(), inputs[i].size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
