// replay_main.cpp - runs a fuzz target over saved inputs, without libFuzzer.
//
//   fuzz_replay_TARGET FILE_OR_DIRECTORY...
//
// Each file, and each file of each directory (in name order), is handed to
// LLVMFuzzerTestOneInput once; a path that does not exist is passed over.  The project's own compiler builds the
// targets with this main, so the seed corpora and every saved finding are
// replayed by the plain and the sanitized test builds alike.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static void run_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    exit(2);
  }
  // A copy of exactly the input's size, so that the sanitizers catch any
  // read past its end.
  std::vector<uint8_t> exact(bytes);
  exact.shrink_to_fit();
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

int main(int argc, char **argv) {
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    fs::path arg(argv[i]);
    if (!fs::exists(arg)) continue;  // a directory of findings that holds none yet
    if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto &entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const fs::path &f : files) {
        run_file(f);
        count++;
      }
    } else {
      run_file(arg);
      count++;
    }
  }
  if (!count) {
    fprintf(stderr, "replay: no input given\n");
    return 2;
  }
  printf("replay: %zu inputs ran\n", count);
  return 0;
}
