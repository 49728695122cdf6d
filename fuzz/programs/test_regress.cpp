// test_regress.cpp - replays the saved findings of the fuzzing campaigns:
// every fuzz/programs/regress/TARGET/NAME is a fuzz input that once crashed,
// hung or upset a sanitizer in the build TARGET (PROGRAM_fuzz or
// PROGRAM_rawfuzz).  Each must now end on its own within a few seconds
// through an orderly road: status 0 (the rc line written), 1 (a call other
// than the logged one) or 255 (a harness or framing message), never a
// signal, an assertion or a sanitizer report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char *const regress_dir = OVRA_REGRESS_DIR;
const char *const program_dir = OVRA_PROGRAM_DIR;
constexpr int TIME_LIMIT_MS = 10000;

struct Input {
  std::string target, name;
};

std::vector<Input> inputs() {
  std::vector<Input> all;
  std::error_code ec;
  for (const auto &t : fs::directory_iterator(regress_dir, ec)) {
    if (!t.is_directory()) continue;
    for (const auto &f : fs::directory_iterator(t.path())) {
      if (f.is_regular_file()) all.push_back({t.path().filename().string(), f.path().filename().string()});
    }
  }
  std::sort(all.begin(), all.end(), [](const Input &a, const Input &b) {
    return a.target + "/" + a.name < b.target + "/" + b.name;
  });
  return all;
}

std::string read_all(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  return s;
}

class Finding : public ::testing::TestWithParam<Input> {};

TEST_P(Finding, EndsInAnOrderlyWay) {
  const Input &in = GetParam();
  fs::path exe = fs::path(program_dir) / in.target;
  if (!fs::exists(exe)) GTEST_SKIP() << in.target << " is not built here";
  fs::path file = fs::path(regress_dir) / in.target / in.name;
  FILE *out = tmpfile(), *err = tmpfile();
  ASSERT_TRUE(out && err);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) _exit(126);
    dup2(fd, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    char *argv[] = {const_cast<char *>(exe.c_str()), nullptr};
    char *envp[] = {nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  int status = 0;
  int waited_ms = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (waited_ms >= TIME_LIMIT_MS) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << in.target << "/" << in.name << " still ran after " << TIME_LIMIT_MS << " ms";
    }
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
    waited_ms += 10;
  }
  std::string errtext = read_all(fileno(err));
  fclose(out);
  fclose(err);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << errtext;
  int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 1 || code == 255) << "status " << code << "\n" << errtext;
  for (const char *bad : {"runtime error", "AddressSanitizer", "LeakSanitizer", "OVRA INTERNAL"})
    EXPECT_EQ(errtext.find(bad), std::string::npos) << errtext;
}

std::string name_of(const ::testing::TestParamInfo<Input> &info) {
  std::string n = info.param.target + "_" + info.param.name;
  for (char &ch : n) {
    if (!isalnum((unsigned char)ch)) ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Saved, Finding, ::testing::ValuesIn(inputs()), name_of);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Finding);

}  // namespace
