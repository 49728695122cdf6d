// test_corpus.cpp - replays the recorded corpus with the playback build of
// each case's program: no network, no servers, no namespace.
//
// For every tests/corpus/cases/NAME.case (format: tests/corpus/README.md):
//  - the replay ends with status 0, through the program's exit (or through
//    the harness exit with the program's own status, for a program that ends
//    so, or by returning 0 from its main, for a program whose normal end
//    does), writes the recorded standard output (less what the log shows
//    written through the hooks) and standard error (with the leak report of
//    the case, if any), and reports exactly the logged calls and replies;
//  - with a fuzzraw dump open, the dump holds exactly the fields that the
//    logged replies give, in call order, with the clock steps of the time
//    queries between them;
//  - for a few short cases, stopping the run at each allocation number in
//    turn stops it there every time, the same way in two runs;
//  - converted to the two fuzz input forms (arguments, standard input, then
//    the log or the playback's fuzzraw dump), the case runs through the
//    program's fuzz and raw-fuzz builds to the recorded output and the rc
//    line, with the raw stream used to its end.  With OVRA_FUZZ_SEEDS_DIR
//    set, the converted inputs are also written there, one folder per
//    build (PROGRAM_fuzz, PROGRAM_rawfuzz), as seeds for a fuzzing campaign.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char *const corpus_dir = OVRA_CORPUS_DIR;
const char *const case_list = OVRA_CORPUS_LIST;
// The playback builds are PROGRAM_playback in this folder.
const char *const program_dir = OVRA_PROGRAM_DIR;
// Programs that end through the harness exit with their own status: their
// logs have no exit line, and the status of the process is the program's
// (0 for every recorded case).
const std::set<std::string> ends_without_exit_line = {"ovrprobe"};
// Cases whose program opens a file it is given: the fuzz builds refuse every
// file, so their standard error tells of that refusal instead.
const std::set<std::string> opens_a_file = {"namer-no-input-file"};

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// Case files.

struct Case {
  std::string name;
  std::string program = "ovrquery";
  std::vector<std::string> args;
  std::string input, script, out, err, leaks, log;
};

// Reads "TAG LENGTH\n", LENGTH bytes and "\n" at pos.
bool read_block(const std::string &d, size_t &pos, std::string &tag, std::string &body) {
  size_t nl = d.find('\n', pos);
  if (nl == std::string::npos) return false;
  std::string head = d.substr(pos, nl - pos);
  size_t sp = head.find(' ');
  if (sp == std::string::npos || sp + 1 == head.size()) return false;
  tag = head.substr(0, sp);
  std::string len = head.substr(sp + 1);
  if (len.find_first_not_of("0123456789") != std::string::npos || len.size() > 9) return false;
  size_t n = std::stoul(len);
  if (nl + 1 + n + 1 > d.size() || d[nl + 1 + n] != '\n') return false;
  body = d.substr(nl + 1, n);
  pos = nl + 1 + n + 1;
  return true;
}

std::optional<Case> parse_case(const std::string &d, std::string &why) {
  const std::string magic = "ovra-corpus-case 1\n";
  if (d.compare(0, magic.size(), magic) != 0) {
    why = "no header line";
    return std::nullopt;
  }
  Case c;
  size_t pos = magic.size();
  // Tags in their fixed order; arg repeats, program and script are optional.
  const std::vector<std::string> order = {"name", "program", "arg", "stdin", "script", "stdout", "stderr", "leaks", "log"};
  size_t at = 0;
  std::set<std::string> seen;
  while (pos < d.size()) {
    std::string tag, body;
    if (!read_block(d, pos, tag, body)) {
      why = "malformed block at byte " + std::to_string(pos);
      return std::nullopt;
    }
    auto it = std::find(order.begin() + at, order.end(), tag);
    if (it == order.end() || (tag != "arg" && seen.count(tag))) {
      why = "block '" + tag + "' out of place";
      return std::nullopt;
    }
    at = it - order.begin();
    seen.insert(tag);
    if (tag == "name") c.name = body;
    else if (tag == "program") c.program = body;
    else if (tag == "arg") c.args.push_back(body);
    else if (tag == "stdin") c.input = body;
    else if (tag == "script") c.script = body;
    else if (tag == "stdout") c.out = body;
    else if (tag == "stderr") c.err = body;
    else if (tag == "leaks") c.leaks = body;
    else c.log = body;
  }
  for (const char *t : {"name", "stdin", "stdout", "stderr", "log"}) {
    if (!seen.count(t)) {
      why = std::string("no '") + t + "' block";
      return std::nullopt;
    }
  }
  return c;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(corpus_dir, ec)) {
    if (e.path().extension() == ".case") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

fs::path case_path(const std::string &name) { return fs::path(corpus_dir) / (name + ".case"); }

// Programs whose normal end returns from their main: no exit line closes
// the log of such a run, and no harness shutdown runs.  Their failures
// still end through the exit hook.
bool normal_end_returns(const std::string &program) { return program == "ovrnamer"; }

// ---------------------------------------------------------------------------
// The test log, as far as these checks need it.

struct Call {
  std::string text;                // first line of the call text
  std::string call_rest;           // the call text's continuation lines
  std::string reply;               // the reply line
  std::vector<uint8_t> bytes;      // the reply's byte block
  int64_t step_us = 0;             // its time line
};

struct Log {
  int64_t start_us = 0;
  std::vector<Call> calls;
  std::string exit_line;           // " exit N", or empty
};

bool parse_time(const std::string &s, int64_t &us) {
  unsigned long sec = 0, usec = 0;
  int n = -1;
  if (sscanf(s.c_str(), "%lu.%lu%n", &sec, &usec, &n) != 2 || n != (int)s.size() || usec >= 1000000)
    return false;
  us = (int64_t)sec * 1000000 + (int64_t)usec;
  return true;
}

bool parse_hex_block(const std::vector<std::string> &lines, std::vector<uint8_t> &out) {
  std::string hex;
  for (const auto &l : lines) hex += l;
  std::string digits;
  bool ended = false;
  for (char ch : hex) {
    if (ended) return false;
    if (ch == ' ') continue;
    if (ch == '.') { ended = true; continue; }
    if (!isxdigit((unsigned char)ch)) return false;
    digits += ch;
  }
  if (!ended || digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
  return true;
}

std::optional<Log> parse_log(const std::string &text, std::string &why) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (text.empty() || text.back() != '\n') {
    why = "log does not end with a newline";
    return std::nullopt;
  }
  Log log;
  size_t i = 0;
  if (lines.empty() || lines[0].rfind(" start ", 0) != 0 || !parse_time(lines[0].substr(7), log.start_us)) {
    why = "no start line";
    return std::nullopt;
  }
  i = 1;
  auto continuation = [&](std::vector<std::string> &into) {
    while (i < lines.size() && lines[i].rfind("     ", 0) == 0) into.push_back(lines[i++].substr(5));
  };
  while (i < lines.size()) {
    const std::string &l = lines[i];
    if (l.rfind(" exit ", 0) == 0) {
      log.exit_line = l;
      if (++i != lines.size()) {
        why = "lines after the exit line";
        return std::nullopt;
      }
      break;
    }
    if (l.size() < 2 || l[0] != ' ' || l[1] == ' ' || l[1] == '+') {
      why = "expected a call at line " + std::to_string(i + 1);
      return std::nullopt;
    }
    Call c;
    c.text = l.substr(1);
    ++i;
    std::vector<std::string> more;
    continuation(more);
    for (const auto &m : more) c.call_rest += m + "\n";
    if (i >= lines.size() || lines[i].size() < 2 || lines[i][0] != ' ') {
      why = "no reply for the call at line " + std::to_string(i);
      return std::nullopt;
    }
    c.reply = lines[i++].substr(1);
    std::vector<std::string> block;
    continuation(block);
    if (!block.empty() && !parse_hex_block(block, c.bytes)) {
      why = "bad byte block before line " + std::to_string(i + 1);
      return std::nullopt;
    }
    if (i >= lines.size() || lines[i].rfind(" +", 0) != 0 || !parse_time(lines[i].substr(2), c.step_us)) {
      why = "no time line at line " + std::to_string(i + 1);
      return std::nullopt;
    }
    ++i;
    log.calls.push_back(std::move(c));
  }
  return log;
}

// The bytes the log's write calls put on descriptor 1, as far as each reply
// says they were taken: a program that writes its output through the hooks
// writes nothing real when it is replayed.
std::string logged_stdout(const Log &log) {
  std::string out;
  for (const auto &c : log.calls) {
    if (c.text != "write fd=1" || c.reply.rfind("write=", 0) != 0 || c.reply.size() < 7 || c.reply[6] == 'E')
      continue;
    std::vector<std::string> lines;
    std::istringstream in(c.call_rest);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<uint8_t> bytes;
    if (!parse_hex_block(lines, bytes)) continue;
    size_t taken = std::min(bytes.size(), (size_t)atoi(c.reply.c_str() + 6));
    out.append(bytes.begin(), bytes.begin() + (long)taken);
  }
  return out;
}

// What the report stream shows of a log: each call's first line and its
// reply line, and the exit line.
std::string expected_report(const Log &log) {
  std::string r;
  for (const auto &c : log.calls) r += " " + c.text + "\n " + c.reply + "\n";
  if (!log.exit_line.empty()) r += log.exit_line + "\n";
  return r;
}

// ---------------------------------------------------------------------------
// The fuzzraw fields a logged call gives.  A pattern byte of -1 matches any
// byte (the fdmap words of sets over more than 16 descriptors, whose layout
// is the dump writer's own choice).

using Pattern = std::vector<int>;

void put_bytes(Pattern &p, const void *v, size_t n) {
  const auto *b = static_cast<const uint8_t *>(v);
  p.insert(p.end(), b, b + n);
}
void put32(Pattern &p, int32_t v) { put_bytes(p, &v, 4); }
void put16(Pattern &p, uint16_t v) { put_bytes(p, &v, 2); }

std::string word_after(const std::string &s, const std::string &key) {
  size_t k = s.find(key);
  if (k == std::string::npos) return {};
  size_t b = k + key.size();
  size_t e = s.find_first_of(" ", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

int errno_of(const std::string &token) {
  static const std::map<std::string, int> names = {
      {"EBADF", 9}, {"EAGAIN", 11}, {"EINPROGRESS", 115}, {"EINTR", 4}, {"EINVAL", 22},
      {"EMSGSIZE", 90}, {"ENOBUFS", 105}, {"ENOENT", 2}, {"ENOPROTOOPT", 92}, {"ENOSPC", 28},
      {"EWOULDBLOCK", 11}, {"EHOSTUNREACH", 113}, {"ECONNRESET", 104}, {"ECONNREFUSED", 111},
      {"EPIPE", 32}, {"ENOTSOCK", 88}};
  auto it = names.find(token);
  if (it != names.end()) return it->second;
  if (token.size() > 2) return atoi(token.c_str() + 2);  // "E", one character, the number
  return -1;
}

int events_of(const std::string &s) {
  if (s == "0") return 0;
  int v = 0;
  std::istringstream in(s);
  for (std::string w; std::getline(in, w, '|');) {
    if (w == "POLLIN") v |= 0x1;
    else if (w == "POLLPRI") v |= 0x2;
    else if (w == "POLLOUT") v |= 0x4;
  }
  return v;
}

bool fields_of(const Call &c, Pattern &p, std::string &why) {
  std::string name = c.text.substr(0, c.text.find(' '));
  std::string prefix = name + "=";
  if (c.reply.rfind(prefix, 0) != 0) {
    why = "reply '" + c.reply + "' to '" + c.text + "'";
    return false;
  }
  std::string rest = c.reply.substr(prefix.size());
  if (name == "fcntl") return true;  // nothing, not even "e"
  if (!rest.empty() && rest[0] == 'E') {
    put32(p, errno_of(rest));
    return true;
  }
  put32(p, 0);
  if (name == "socket" || name == "sendto" || name == "write") {
    put32(p, (int32_t)strtol(rest.c_str(), nullptr, 10));
  } else if (name == "select") {
    int max = atoi(word_after(c.text, "max=").c_str());
    for (const char *key : {" rfds=", " wfds=", " efds="}) {
      std::string set = word_after(rest, key);
      if (set == "null") continue;
      if (max > 16) {
        p.insert(p.end(), (size_t)((max + 15) / 16) * 2, -1);
        continue;
      }
      if (max <= 0) continue;
      uint16_t word = 0;
      std::istringstream in(set.substr(1, set.size() - 2));
      for (std::string m; std::getline(in, m, ',');) word |= (uint16_t)(1u << (max - 1 - atoi(m.c_str())));
      put16(p, word);
    }
  } else if (name == "poll") {
    // Entries "{fd=N, events=EV, revents=EV}": the revents of those with events.
    for (size_t at = rest.find('{'); at != std::string::npos; at = rest.find('{', at + 1)) {
      std::string entry = rest.substr(at + 1, rest.find('}', at) - at - 1);
      size_t e = entry.find(", events=") + 9, r = entry.find(", revents=");
      if (events_of(entry.substr(e, r - e)) != 0) put16(p, (uint16_t)events_of(entry.substr(r + 10)));
    }
  } else if (name == "recvfrom") {
    std::string addr = word_after(rest, " addr=");
    std::string text;
    std::string port;
    if (!addr.empty() && addr[0] == '[') {
      size_t e = addr.find(']');
      text = addr.substr(1, e - 1);
      port = addr.substr(e + 2);
    } else {
      size_t e = addr.find(':');
      text = addr.substr(0, e);
      port = addr.substr(e + 1);
    }
    put32(p, (int32_t)text.size());
    put_bytes(p, text.data(), text.size());
    put16(p, (uint16_t)atoi(port.c_str()));
    put32(p, (int32_t)c.bytes.size());
    put_bytes(p, c.bytes.data(), c.bytes.size());
  } else if (name == "read") {
    put32(p, (int32_t)c.bytes.size());
    put_bytes(p, c.bytes.data(), c.bytes.size());
  } else if (name != "connect" && name != "bind" && name != "listen" && name != "close") {
    why = "unknown call '" + name + "'";
    return false;
  }
  return true;
}

// One "delta" record: the clock step from one time query to the next.
Pattern delta(int64_t from_us, int64_t to_us) {
  Pattern p;
  int64_t d = to_us - from_us;
  int64_t s = d / 1000000, u = d % 1000000;
  put_bytes(p, &s, 8);
  put_bytes(p, &u, 8);
  return p;
}

bool matches(const std::string &dump, size_t pos, const Pattern &p) {
  if (pos + p.size() > dump.size()) return false;
  for (size_t k = 0; k < p.size(); ++k) {
    if (p[k] >= 0 && (uint8_t)dump[pos + k] != p[k]) return false;
  }
  return true;
}

// Walks the dump: before each call's fields (and after the last) any number
// of delta records, each the step from the previous time query to the
// playback clock at that point (start plus the time lines so far).  Returns
// the number of deltas, or -1 when the dump does not fit the log.
int walk_dump(const Log &log, const std::string &dump, std::string &why) {
  std::vector<Pattern> groups;
  for (const auto &c : log.calls) {
    Pattern p;
    if (!fields_of(c, p, why)) return -1;
    groups.push_back(std::move(p));
  }
  std::vector<int64_t> clock{log.start_us};  // clock[i]: before call i
  for (const auto &c : log.calls) clock.push_back(clock.back() + c.step_us);

  // Depth-first over (call index, position, gap of the last time query);
  // -1 for "no time query yet" (the first delta counts from zero).
  struct State { size_t call, pos; long last; int deltas; };
  std::set<std::tuple<size_t, size_t, long>> visited;
  std::vector<State> todo{{0, 0, -1, 0}};
  while (!todo.empty()) {
    State s = todo.back();
    todo.pop_back();
    if (!visited.insert({s.call, s.pos, s.last}).second) continue;
    if (s.call == groups.size() && s.pos == dump.size()) return s.deltas;
    int64_t from = s.last < 0 ? 0 : clock[s.last];
    Pattern d = delta(from, clock[s.call]);
    if (matches(dump, s.pos, d)) todo.push_back({s.call, s.pos + 16, (long)s.call, s.deltas + 1});
    if (s.call < groups.size() && matches(dump, s.pos, groups[s.call]))
      todo.push_back({s.call + 1, s.pos + groups[s.call].size(), s.last, s.deltas});
  }
  why = "the dump (" + std::to_string(dump.size()) + " bytes) does not follow the log";
  return -1;
}

size_t fields_size(const Log &log) {
  size_t n = 0;
  std::string why;
  for (const auto &c : log.calls) {
    Pattern p;
    fields_of(c, p, why);
    n += p.size();
  }
  return n;
}

// ---------------------------------------------------------------------------
// Running the playback build.

struct RunResult {
  int status = -1;  // raw wait status
  std::string out, err, report, dump;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string describe() const {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
  }
};

struct TempFile {
  FILE *f = tmpfile();
  ~TempFile() {
    if (f) fclose(f);
  }
  int fd() const { return fileno(f); }
  std::string contents() const {
    std::string s;
    lseek(fd(), 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd(), buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
  }
};

// Fills a temporary file with bytes and rewinds it for the child to read.
void fill(const TempFile &t, const std::string &bytes) {
  if (fwrite(bytes.data(), 1, bytes.size(), t.f) != bytes.size() || fflush(t.f) != 0) abort();
  lseek(t.fd(), 0, SEEK_SET);
}

// Runs argv with envp, sources[t] as its descriptor t (none where -1), and
// returns its wait status.
int run_child(char *const argv[], char *const envp[], std::vector<int> sources) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit no_core = {0, 0};  // the stop points abort by design
    setrlimit(RLIMIT_CORE, &no_core);
    // Move every source above the targets first, so no dup2 overwrites one.
    for (int &s : sources) s = s < 0 ? -1 : fcntl(s, F_DUPFD, 64);
    for (size_t t = 0; t < sources.size(); ++t) {
      if (sources[t] >= 0) dup2(sources[t], (int)t);
    }
    for (int s : sources) close(s);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  int status = -1;
  if (pid < 0) return status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the program's playback build with the case's arguments and standard
// input: the log on descriptor 3, the report on 4, the dump (when wanted) on
// 5.  A program that reads its input through the hooks gets it from the log;
// one that reads it through the stream library gets the recorded bytes.
RunResult replay(const Case &c, bool dump, unsigned long mallocfailat = 0) {
  TempFile in, log, out, err, report, raw;
  fill(log, c.log);
  fill(in, c.input);

  std::vector<std::string> env = {"OVRA_TEST_IN_FD=3", "OVRA_TEST_REPORT_FD=4"};
  if (dump) env.push_back("OVRA_TEST_FUZZRAW_DUMP_FD=5");
  if (mallocfailat) env.push_back("OVRA_REGRESS_MALLOCFAILAT=" + std::to_string(mallocfailat));
  std::vector<char *> envp, argv;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = std::string(program_dir) + "/" + c.program + "_playback";
  std::vector<std::string> args = c.args;
  argv.push_back(prog.data());
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunResult r;
  r.status = run_child(argv.data(), envp.data(),
                       {in.fd(), out.fd(), err.fd(), log.fd(), report.fd(), dump ? raw.fd() : -1});
  r.out = out.contents();
  r.err = err.contents();
  r.report = report.contents();
  r.dump = raw.contents();
  return r;
}

// The fuzz driver's input: the argument count, each argument (the program
// name first) and the standard input, each as its decimal length, a line
// feed, the bytes and a line feed; then the harness input.
std::string fuzz_input(const Case &c, const std::string &harness_input) {
  std::vector<std::string> args = {c.program};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string in = std::to_string(args.size()) + "\n";
  for (const auto &a : args) in += std::to_string(a.size()) + "\n" + a + "\n";
  in += std::to_string(c.input.size()) + "\n" + c.input + "\n";
  return in + harness_input;
}

// Runs a fuzz build with input as its standard input (a file), the report
// stream of a text-fuzz build on descriptor 4.
RunResult run_fuzz(const std::string &build, const std::string &input) {
  TempFile in, out, err, report;
  fill(in, input);
  std::string prog = std::string(program_dir) + "/" + build;
  std::string env0 = "OVRA_TEST_REPORT_FD=4";
  char *argv[] = {prog.data(), nullptr};
  char *envp[] = {env0.data(), nullptr};
  RunResult r;
  r.status = run_child(argv, envp, {in.fd(), out.fd(), err.fd(), -1, report.fd()});
  r.out = out.contents();
  r.err = err.contents();
  r.report = report.contents();
  return r;
}

// The rc line sits somewhere in standard output (the program's own output
// reaches it when that is flushed, perhaps in the middle of a line); takes
// it out and returns it.
std::string take_rc_line(std::string &out, const std::string &recorded) {
  size_t i = 0;
  while (i < out.size() && i < recorded.size() && out[i] == recorded[i]) ++i;
  // The recorded output may go on with the first letters of "rc=".
  for (size_t back = 0; back <= 2 && back <= i; ++back) {
    size_t at = i - back;
    size_t nl = out.find('\n', at);
    if (out.compare(at, 3, "rc=") != 0 || nl == std::string::npos) continue;
    std::string line = out.substr(at, nl + 1 - at);
    out.erase(at, line.size());
    return line;
  }
  return {};
}

void save_seed(const std::string &build, const std::string &name, const std::string &input) {
  const char *dir = getenv("OVRA_FUZZ_SEEDS_DIR");
  if (!dir) return;
  fs::path d = fs::path(dir) / build;
  fs::create_directories(d);
  std::ofstream(d / name, std::ios::binary) << input;
}

// ---------------------------------------------------------------------------
// Tests.

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string n = info.param;
  for (char &ch : n) {
    if (!isalnum((unsigned char)ch)) ch = '_';
  }
  return n;
}

class Corpus : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto c = parse_case(read_file(case_path(GetParam())), why);
    ASSERT_TRUE(c) << GetParam() << ".case: " << why;
    kase = *c;
    ASSERT_EQ(kase.name, GetParam()) << "the name block differs from the file name";
    auto l = parse_log(kase.log, why);
    ASSERT_TRUE(l) << GetParam() << ".case log: " << why;
    log = *l;
    if (ends_without_exit_line.count(kase.program)) {
      ASSERT_TRUE(log.exit_line.empty()) << kase.program << " ends through the harness exit, not an exit call";
    } else if (!normal_end_returns(kase.program)) {
      ASSERT_FALSE(log.exit_line.empty()) << "recorded log ends without the program's exit";
    }
    ASSERT_EQ(kase.err.find("ovra test harness:"), std::string::npos)
        << "the recording itself has harness messages:\n" << kase.err;
    if (!kase.leaks.empty()) {
      const std::string head = "ovra test harness: memory leaked:";
      ASSERT_TRUE(kase.leaks.rfind(head, 0) == 0 && kase.leaks.back() == '\n' &&
                  kase.leaks.find('\n') == kase.leaks.size() - 1 &&
                  kase.leaks.find_first_not_of(" 0123456789\n", head.size()) == std::string::npos)
          << "the leaks block is no leak report: " << kase.leaks;
    }
  }
  // The replay's output completed by what it wrote through the hooks, and
  // its standard error.
  std::string replayed_out(const RunResult &r) const { return r.out + logged_stdout(log); }
  std::string expected_err() const { return kase.err + kase.leaks; }
  void expect_fuzz_err(const std::string &err) const {
    if (!opens_a_file.count(kase.name)) {
      EXPECT_EQ(err, kase.err);
      return;
    }
    EXPECT_NE(err.find("Operation not permitted"), std::string::npos) << err;
    EXPECT_EQ(err.find("ovra test harness:"), std::string::npos) << err;
  }
  Case kase;
  Log log;
};

TEST_P(Corpus, ReplaysToTheRecordedOutput) {
  RunResult r = replay(kase, false);
  EXPECT_TRUE(r.exited_ok()) << r.describe() << "\n" << r.err;
  EXPECT_EQ(replayed_out(r), kase.out);
  EXPECT_EQ(r.err.substr(0, kase.err.size()).find("ovra test harness:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err, expected_err());
  EXPECT_EQ(r.report, expected_report(log));
}

TEST_P(Corpus, DumpHoldsEveryLoggedResult) {
  RunResult r = replay(kase, true);
  ASSERT_TRUE(r.exited_ok()) << r.describe() << "\n" << r.err;
  EXPECT_EQ(replayed_out(r), kase.out);
  EXPECT_EQ(r.err, expected_err());
  size_t fields = fields_size(log);
  // A run that makes no logged call, or only fcntl calls (which put nothing
  // in the dump), may end before its first time query.
  bool untimed = std::all_of(log.calls.begin(), log.calls.end(),
                             [](const Call &c) { return c.text.rfind("fcntl ", 0) == 0; });
  if (untimed) {
    ASSERT_EQ(r.dump.size() % 16, 0u);
  } else {
    ASSERT_GT(r.dump.size(), fields) << "no room for a single clock step";
  }
  EXPECT_EQ((r.dump.size() - fields) % 16, 0u)
      << r.dump.size() << " bytes, of which " << fields << " are call results";
  std::string why;
  int deltas = walk_dump(log, r.dump, why);
  EXPECT_GE(deltas, untimed ? 0 : 1) << why;
  if (deltas >= 0) {
    EXPECT_EQ(fields + 16 * (size_t)deltas, r.dump.size());
  }
}

// A log replayed by the text-fuzz build, which takes its arguments and
// standard input from the fuzz input rather than from its command line.
TEST_P(Corpus, TextFuzzBuildGivesTheRecordedOutput) {
  std::string input = fuzz_input(kase, kase.log);
  save_seed(kase.program + "_fuzz", kase.name, input);
  RunResult r = run_fuzz(kase.program + "_fuzz", input);
  ASSERT_TRUE(r.exited_ok()) << r.describe() << "\n" << r.err;
  EXPECT_EQ(take_rc_line(r.out, kase.out), "rc=0\n") << r.out;
  EXPECT_EQ(replayed_out(r), kase.out);
  // No leak report: these builds track no allocation.
  expect_fuzz_err(r.err);
  EXPECT_EQ(r.report, expected_report(log));
}

// The playback's dump of the log replayed by the raw-fuzz build: the same
// results without call lines give the same run, and use the stream up.
TEST_P(Corpus, RawFuzzBuildGivesTheRecordedOutput) {
  RunResult played = replay(kase, true);
  ASSERT_TRUE(played.exited_ok()) << played.describe() << "\n" << played.err;
  std::string input = fuzz_input(kase, played.dump);
  save_seed(kase.program + "_rawfuzz", kase.name, input);
  RunResult r = run_fuzz(kase.program + "_rawfuzz", input);
  ASSERT_TRUE(r.exited_ok()) << r.describe() << "\n" << r.err;
  EXPECT_EQ(take_rc_line(r.out, kase.out), "rc=0\n") << r.out;
  EXPECT_EQ(replayed_out(r), kase.out);
  expect_fuzz_err(r.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Corpus, ::testing::ValuesIn(case_names()), test_name);

// Stopping at each allocation number in turn: below the run's total the run
// ends abnormally inside that allocation, each number the same way twice,
// and a later stop never gets less far through the log; the first number
// past the total lets the run end normally with the recorded output.
class StopPoints : public Corpus {};

TEST_P(StopPoints, EveryAllocationStopsTheRunTheSameWay) {
  size_t reached = 0;
  for (unsigned long n = 1;; ++n) {
    ASSERT_LT(n, 100000u) << "the run never completes";
    RunResult a = replay(kase, false, n);
    if (a.exited_ok()) {
      EXPECT_GT(n, 1u) << "the run made no allocation";
      EXPECT_EQ(replayed_out(a), kase.out);
      EXPECT_EQ(a.err, expected_err());
      EXPECT_EQ(a.report, expected_report(log));
      break;
    }
    RunResult b = replay(kase, false, n);
    ASSERT_TRUE(WIFSIGNALED(a.status) && WTERMSIG(a.status) == SIGABRT)
        << "allocation " << n << ": " << a.describe() << "\n" << a.err;
    ASSERT_NE(a.err.find("newnode->count != mallocfailat"), std::string::npos)
        << "allocation " << n << ":\n" << a.err;
    ASSERT_EQ(a.status, b.status) << "allocation " << n;
    ASSERT_EQ(a.out, b.out) << "allocation " << n;
    ASSERT_EQ(a.err, b.err) << "allocation " << n;
    ASSERT_EQ(a.report, b.report) << "allocation " << n;
    ASSERT_GE(a.report.size(), reached) << "allocation " << n << " stopped earlier than " << n - 1;
    ASSERT_EQ(expected_report(log).compare(0, a.report.size(), a.report), 0)
        << "allocation " << n << ": the report is no prefix of the log's";
    reached = a.report.size();
  }
}

// Short cases over the main roads: a forward query with its address
// sub-queries, an error reply, TCP, pipe mode with a cancellation, the
// resolving filter, and the exercise client's end through the harness exit.
INSTANTIATE_TEST_SUITE_P(Short, StopPoints,
                         ::testing::Values("addr-host1", "bad-label-pointer", "tcp-forced", "pipe-cancel",
                                           "sieve-checked", "probe-negative-ttl"),
                         test_name);

// The log rewriter: reading ahead, waiting for the oldest line, checked PTR
// lookups with their forward queries, and lines finishing out of order.
INSTANTIATE_TEST_SUITE_P(ShortNamer, StopPoints, ::testing::Values("namer-short-debug", "namer-slow-order"),
                         test_name);

// Every case named in cases.list has been recorded, and nothing else.
TEST(CorpusFiles, MatchTheCaseList) {
  std::ifstream in(case_list);
  ASSERT_TRUE(in) << case_list;
  std::set<std::string> listed;
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string verb, name;
    if (w >> verb >> name && verb == "rec") listed.insert(name);
  }
  std::vector<std::string> files = case_names();
  std::set<std::string> recorded(files.begin(), files.end());
  EXPECT_FALSE(listed.empty());
  for (const auto &n : listed) EXPECT_TRUE(recorded.count(n)) << n << " is listed but not recorded";
  for (const auto &n : recorded) EXPECT_TRUE(listed.count(n)) << n << ".case is not in the list";
}

}  // namespace
