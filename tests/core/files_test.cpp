// The data folder, its paths and the log, as a fresh process of the terminal meets them.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/files.h"
#include "tests/core/probe.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// A fixed zone three hours east of UTC, in POSIX form so that no zone database is needed.
constexpr char zone[] = "<+03>-3";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Every test sees local time in `zone`, here and in the probes it runs, and a data home of its
// own that holds nothing yet.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTz_)
      ::setenv("TZ", oldTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  sandbox::Env env(const std::string& dataHome) const { return {{"XDG_DATA_HOME", dataHome}, {"TZ", zone}}; }
  sandbox::Env env() const { return env(home.path()); }
  sandbox::Outcome probe(std::vector<std::string> args, const std::string& dataHome) const {
    args.insert(args.begin(), LV_PROBE);
    return sandbox::run(args, env(dataHome));
  }
  sandbox::Outcome probe(std::vector<std::string> args) const { return probe(std::move(args), home.path()); }

  std::string dir() const { return home.path() + "/Lumavesta"; }
  std::string logFile() const { return dir() + "/garson-log.txt"; }

  // Takes the line that T::log writes for message at some second of [from, to] off the front
  // of text; false when text does not start with one.
  static bool consume(std::string_view& text, const std::string& message, std::int64_t from, std::int64_t to) {
    for (auto s = from; s <= to; ++s) {
      std::string line = T::logLine(message, s);
      if (text.substr(0, line.size()) == line) {
        text.remove_prefix(line.size());
        return true;
      }
    }
    return false;
  }

  sandbox::TempDir home;

 private:
  std::optional<std::string> oldTz_;
};

TEST_F(Files, LogLineFormat) {
  struct Row {
    std::string message;
    std::int64_t at;
    std::string line;
  } rows[] = {
      {"kayıtlı adres: 192.168.1.10:8095", 1709636829, "[2024-03-05 14:07:09] kayıtlı adres: 192.168.1.10:8095\n"},
      {"x", 1704153845, "[2024-01-02 03:04:05] x\n"},      // every field zero-padded
      {"yıl", 1704061800, "[2024-01-01 01:30:00] yıl\n"},  // local time: UTC is still in 2023
      {"", 1704153845, "[2024-01-02 03:04:05] \n"},
      {"satır\nikinci\n", 1704153845, "[2024-01-02 03:04:05] satır\nikinci\n\n"},  // only the first line is stamped
  };
  for (auto& r : rows) EXPECT_EQ(T::logLine(r.message, r.at), r.line) << "message: [" << r.message << "]";
}

TEST_F(Files, PathsSitInTheDataFolder) {
  // This process's data home comes from main.cpp; the folder exists after its first use.
  EXPECT_EQ(T::dir(), std::string(std::getenv("XDG_DATA_HOME")) + "/Lumavesta");
  EXPECT_EQ(T::serverFile(), T::dir() + "/server.txt");
  EXPECT_EQ(T::logPath(), T::dir() + "/garson-log.txt");
  EXPECT_TRUE(fs::is_directory(T::dir()));
}

TEST_F(Files, FirstLogCreatesFolderAndFile) {
  ASSERT_FALSE(fs::exists(dir()));
  const std::string message = "kayıtlı adres: 192.168.1.10:8095";
  auto from = now();
  ASSERT_EQ(probe({"log", message}).status, 0);
  auto to = now();

  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(entries(dir()), std::set<std::string>{"garson-log.txt"});
  auto content = sandbox::readFile(logFile()).value_or("(missing)");
  std::string_view rest = content;
  EXPECT_TRUE(consume(rest, message, from, to) && rest.empty()) << "log: [" << content << "]";
}

// The log holds whole failed addresses (their queries may carry session tokens) and the server
// file where the register is: a fresh data folder and both files are the user's alone.
TEST_F(Files, FreshDataFolderIsTheUsersAlone) {
  ASSERT_EQ(probe({"save", "192.168.1.10:8095"}).status, 0);
  ASSERT_EQ(probe({"log", "adres kaydedildi: 192.168.1.10:8095"}).status, 0);
  struct Row {
    std::string path;
    unsigned mode;
  } rows[] = {{dir(), 0700}, {dir() + "/server.txt", 0600}, {logFile(), 0600}};
  for (auto& r : rows) {
    struct stat st {};
    ASSERT_EQ(::stat(r.path.c_str(), &st), 0) << r.path;
    EXPECT_EQ(st.st_mode & 07777, r.mode) << r.path;
  }
}

// A data folder an earlier version left open to others is closed at the next run; its log
// stays as it was, whole.
TEST_F(Files, EarlierDataFolderBecomesTheUsersAlone) {
  const std::string earlier = "[2020-01-01 00:00:00] önceki çalışma\n";
  fs::create_directory(dir());
  ::chmod(dir().c_str(), 0755);
  sandbox::writeFile(logFile(), earlier);
  ::chmod(logFile().c_str(), 0644);
  ASSERT_EQ(probe({"log", "ikinci"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(sandbox::readFile(logFile()).value_or("").substr(0, earlier.size()), earlier);
}

TEST_F(Files, LogAppendsAfterEarlierRuns) {
  const std::string earlier = "[2020-01-01 00:00:00] önceki çalışma\n";
  fs::create_directory(dir());
  sandbox::writeFile(logFile(), earlier);
  const std::vector<std::string> messages = {
      "ikinci",
      "kayıtlı adres: 192.168.1.10:8095",  // UTF-8, byte for byte
      "satır sonu\n",                      // leaves an empty line after it
      "",
  };
  std::vector<std::string> args = {"log"};
  args.insert(args.end(), messages.begin(), messages.end());
  auto from = now();
  ASSERT_EQ(probe(args).status, 0);
  auto to = now();

  auto content = sandbox::readFile(logFile()).value_or("");
  std::string_view rest = content;
  ASSERT_EQ(rest.substr(0, earlier.size()), earlier) << "earlier content was not kept";
  rest.remove_prefix(earlier.size());
  for (auto& m : messages)
    ASSERT_TRUE(consume(rest, m, from, to)) << "message [" << m << "] in log: [" << content << "]";
  EXPECT_TRUE(rest.empty()) << "left over: [" << rest << "]";
}

TEST_F(Files, LockedLogIsNeitherReplacedNorEmptied) {
  const std::string earlier = "[2020-01-01 00:00:00] önceki\n";
  fs::create_directory(dir());
  sandbox::writeFile(logFile(), earlier);
  sandbox::ReadOnly locked(home.path(), logFile());
  if (!locked.held()) GTEST_SKIP() << sandbox::ReadOnly::why;

  EXPECT_EQ(locked.run({LV_PROBE, "log", "kaybolur"}, env()).status, 0);
  EXPECT_EQ(sandbox::readFile(logFile()), earlier);
  EXPECT_EQ(entries(dir()), std::set<std::string>{"garson-log.txt"});
}

TEST_F(Files, DataFolderThatCannotBeCreated) {
  // A regular file where a parent folder should be: no one, root included, can create below it.
  const std::string blocker = home.file("blocker");
  sandbox::writeFile(blocker, "dosya");
  const std::string dataHome = blocker + "/data";

  EXPECT_EQ(probe({"log", "kaybolur"}, dataHome).status, 0);
  EXPECT_EQ(probe({"save", "192.168.1.10:8095"}, dataHome).status, 0);
  EXPECT_EQ(probe({"read"}, dataHome).status, 3) << "nothing can have been saved";
  EXPECT_EQ(sandbox::readFile(blocker), "dosya");
  EXPECT_EQ(entries(home.path()), std::set<std::string>{"blocker"});
}

TEST_F(Files, ConcurrentLinesStayWhole) {
  constexpr int processes = 3, threads = 8, lines = 250;
  const std::string earlier = "[2020-01-01 00:00:00] önceki\n";
  fs::create_directory(dir());
  sandbox::writeFile(logFile(), earlier);

  // Where each expected message sits: process, thread and line number.
  struct Origin {
    int p, t, n;
  };
  std::map<std::string, Origin> expected;
  const std::string go = home.file("go");
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    const std::string tag = "P" + std::to_string(p);
    for (int t = 0; t < threads; ++t)
      for (int n = 0; n < lines; ++n) expected[probe::manyMessage(tag, t, n)] = {p, t, n};
    pids.push_back(
        sandbox::spawn({LV_PROBE, "logmany", std::to_string(threads), std::to_string(lines), tag, go}, env()));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int p = 0; p < processes; ++p)
    while (!fs::exists(go + ".P" + std::to_string(p))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "process " << p << " never got ready";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  sandbox::writeFile(go, "");
  for (pid_t pid : pids) ASSERT_EQ(sandbox::reap(pid), 0);

  auto content = sandbox::readFile(logFile()).value_or("");
  ASSERT_EQ(content.substr(0, earlier.size()), earlier);
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(content.back(), '\n');
  std::string_view rest = std::string_view(content).substr(earlier.size());

  std::map<std::pair<int, int>, int> lastN;  // per process and thread: the line seen last
  std::set<std::string_view> seen;
  int switches = 0, lastP = -1, count = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++count;
    // "[yyyy-MM-dd HH:mm:ss] " and then one message that some thread wrote, whole.
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    bool stamped = line.size() > shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i)
      stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : shape[i] == line[i];
    auto it = stamped ? expected.find(std::string(line.substr(shape.size()))) : expected.end();
    ASSERT_TRUE(it != expected.end()) << "line " << count << " is not a whole line: [" << line.substr(0, 120) << "…]";
    ASSERT_TRUE(seen.insert(it->first).second) << "line written twice: " << line.substr(0, 120);
    auto [p, t, n] = it->second;
    auto last = lastN.find({p, t});
    EXPECT_TRUE(last == lastN.end() || last->second < n) << "out of order within one thread: " << line.substr(0, 40);
    lastN[{p, t}] = n;
    if (lastP >= 0 && p != lastP) ++switches;
    lastP = p;
  }
  EXPECT_EQ(count, processes * threads * lines) << "lines lost";
  // Otherwise the processes ran one after another and the test proved nothing about overlap.
  EXPECT_GT(switches, processes) << "the processes never wrote at the same time";
}

}  // namespace
