// lumavesta-tool copy and swap through the real binary on real folders: what the update's
// installer relies on to put a bundle in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// A tree as text: each entry's kind, mode, modification time and content, links not followed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string e = "mode " + std::to_string(st.st_mode & 07777) + " time " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) e = "link " + fs::read_symlink(it->path()).string() + " time " + std::to_string(st.st_mtim.tv_sec);
    else if (S_ISDIR(st.st_mode)) e = "dir " + e;
    else e = "file " + e + ": " + sandbox::readFile(it->path()).value_or("?");
    out[fs::relative(it->path(), root).string()] = e;
  }
  return out;
}

void file(const fs::path& p, const std::string& text, mode_t mode, long when) {
  sandbox::writeFile(p, text);
  ::chmod(p.c_str(), mode);
  const timespec t[2] = {{when, 0}, {when, 123456789}};
  ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// A bundle-like tree with what a release holds: programs, private and read-only files, a large
// file, an empty one, relative links (one dangling), a folder without write permission, old times.
void makeTree(const fs::path& s) {
  fs::create_directories(s / "bin");
  fs::create_directories(s / "Resources/deep/er");
  fs::create_directories(s / "locked");
  file(s / "AppRun", "#!/bin/sh\nexit 0\n", 0755, 1500000000);
  file(s / "bin/lumavesta", std::string(300 * 1024, 'x') + "end", 0755, 1500000001);
  file(s / "Info.json", "{}", 0644, 1500000002);
  file(s / "Resources/key", "secret", 0600, 1500000003);
  file(s / "Resources/deep/er/empty", "", 0444, 1500000004);
  file(s / "locked/inside", "kept", 0644, 1500000005);
  fs::create_symlink("deep/er/empty", s / "Resources/link");
  fs::create_symlink("../nowhere", s / "Resources/dangling");
  for (const char* d : {"locked", "Resources/deep", "."}) {
    const timespec t[2] = {{1400000000, 0}, {1400000000, 5}};
    ::utimensat(AT_FDCWD, (s / d).c_str(), t, 0);
  }
  ::chmod((s / "locked").c_str(), 0555);
}

// The tool's command line under strace with its options. LeakSanitizer cannot stop a traced
// process's threads, so a build with it leaves the leak check out of these runs.
std::vector<std::string> traced(const std::vector<std::string>& options, const std::vector<std::string>& argv) {
  std::string asan = "ASAN_OPTIONS=";
  if (const char* o = std::getenv("ASAN_OPTIONS")) asan += std::string(o) + ":";
  asan += "detect_leaks=0";
  std::vector<std::string> all = {"/usr/bin/env", asan, "strace", "-f"};
  all.insert(all.end(), options.begin(), options.end());
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// The kernel's exchange of two names refused as a file system without it refuses it (EINVAL),
// through strace's fault injection.
std::vector<std::string> withoutExchange(const std::vector<std::string>& argv) {
  return traced({"-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"}, argv);
}

// What the program flushed, by path: every fsync and fdatasync that succeeded, as strace's -y
// names their descriptors in its log.
std::set<std::string> flushedIn(const std::string& log) {
  std::set<std::string> paths;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const char* call : {"fsync(", "fdatasync("}) {
      const size_t at = line.find(call);
      if (at == std::string::npos) continue;
      const size_t open = line.find('<', at), close = line.find(">)", at);
      if (open == std::string::npos || close == std::string::npos || line.find("= 0", close) == std::string::npos) continue;
      paths.insert(line.substr(open + 1, close - open - 1));
    }
  }
  return paths;
}

TEST(CopyTool, CopiesTheWholeTreeWithModesTimesAndLinks) {
  sandbox::TempDir dir;
  const fs::path s = dir.file("src/Lumavesta.app"), t = dir.file("opt/Lumavesta.app.yeni");
  makeTree(s);
  fs::create_directories(t.parent_path());
  const auto want = tree(s);
  ::umask(077);  // as the installer runs it: the copy's modes are the source's all the same
  auto ran = lvtest::run({LV_TOOL, "copy", s.string(), t.string()});
  ::umask(022);
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_EQ(tree(t), want);
  struct stat a {}, b {};
  ::stat(s.c_str(), &a);
  ::stat(t.c_str(), &b);
  EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777);
  EXPECT_EQ(b.st_mtim.tv_sec, 1400000000);
  ::chmod((s / "locked").c_str(), 0755);
  ::chmod((t / "locked").c_str(), 0755);
}

// The installer relies on the copy being on the disk before the swap makes it the bundle: every
// file and folder of it is flushed, and the folder that holds its name; the swap then flushes the
// folder of both names. A killed test process cannot show that (the page cache outlives it), so
// the calls themselves are read, through strace.
TEST(CopyTool, FlushesEveryFileAndFolderThenTheSwapItsFolder) {
  sandbox::TempDir dir;
  const fs::path s = dir.file("src/Lumavesta.app"), opt = fs::canonical(dir.path()) / "opt";
  const fs::path t = opt / "Lumavesta.app.yeni", b = opt / "Lumavesta.app";
  makeTree(s);
  fs::create_directories(b);
  const std::string log = dir.file("strace.log");
  auto ran = lvtest::run(traced({"-y", "-qq", "-o", log, "-e", "trace=fsync,fdatasync,syncfs"},
                                {LV_TOOL, "copy", s.string(), t.string()}));
  ASSERT_EQ(ran.exit, 0) << ran.err;
  std::set<std::string> want = {opt.string(), t.string()};
  for (auto& e : fs::recursive_directory_iterator(t))
    if (!e.is_symlink()) want.insert(e.path().string());  // a link is flushed with its folder
  const auto flushed = flushedIn(sandbox::readFile(log).value_or(""));
  for (const auto& p : want) EXPECT_TRUE(flushed.count(p)) << "not flushed: " << p;

  ran = lvtest::run(traced({"-y", "-qq", "-o", log, "-e", "trace=fsync,fdatasync,syncfs"},
                           {LV_TOOL, "swap", t.string(), b.string()}));
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_TRUE(flushedIn(sandbox::readFile(log).value_or("")).count(opt.string())) << "the swap did not flush " << opt;
  ::chmod((s / "locked").c_str(), 0755);
  ::chmod((b / "locked").c_str(), 0755);
}

// What it refuses: a copy never fills an existing folder, and anything but files, folders and
// links stops it with a message; usage errors exit with 2.
TEST(CopyTool, Refusals) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& s, const fs::path& t)> make;
    int exit;
    std::string err;  // part of the error output
  } rows[] = {
      {"the target exists", [](const fs::path&, const fs::path& t) { fs::create_directories(t / "old"); }, 1,
       "cannot create folder"},
      {"a pipe in the tree", [](const fs::path& s, const fs::path&) { ::mkfifo((s / "bin/pipe").c_str(), 0600); }, 1,
       "neither a file, a folder nor a link"},
      {"no source", [](const fs::path& s, const fs::path&) { fs::remove_all(s); }, 1, "cannot open folder"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox::TempDir dir;
    const fs::path s = dir.file("src"), t = dir.file("dst");
    fs::create_directories(s / "bin");
    sandbox::writeFile(s / "bin/x", "x");
    r.make(s, t);
    const bool had = fs::exists(t);
    const auto before = had ? tree(t) : std::map<std::string, std::string>{};
    auto ran = lvtest::run({LV_TOOL, "copy", s.string(), t.string()});
    EXPECT_EQ(ran.exit, r.exit);
    EXPECT_NE(ran.err.find(r.err), std::string::npos) << ran.err;
    if (had) {
      EXPECT_EQ(tree(t), before) << "an existing folder was filled";
    }
  }
  auto ran = lvtest::run({LV_TOOL, "copy", "only-one"});
  EXPECT_EQ(ran.exit, 2);
}

constexpr char fallbackSaid[] = "renaming them in turn instead";

// Two names trade what they hold, whatever each is, in one exchange (nothing said about renames);
// where the file system has no exchange, by renames in turn, which it says; a swap that cannot be
// made changes nothing.
TEST(SwapTool, ExchangesOrChangesNothing) {
  const auto twoFolders = [](const fs::path& a, const fs::path& b) {
    fs::create_directories(a / "bin");
    sandbox::writeFile(a / "bin/v", "new");
    fs::create_directories(b / "bin");
    sandbox::writeFile(b / "bin/v", "old");
  };
  struct Row {
    const char* what;
    std::function<void(const fs::path& a, const fs::path& b)> make;
    int exit;
    bool noExchange = false;  // the file system refuses the exchange
  } rows[] = {
      {"two folders", twoFolders, 0},
      {"a folder and a file",
       [](const fs::path& a, const fs::path& b) {
         fs::create_directories(a);
         sandbox::writeFile(a / "v", "new");
         sandbox::writeFile(b, "old");
       },
       0},
      {"two folders where the file system cannot exchange them", twoFolders, 0, true},
      {"no A", [](const fs::path&, const fs::path& b) { fs::create_directories(b); }, 1},
      {"no B", [](const fs::path& a, const fs::path&) { fs::create_directories(a); }, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox::TempDir dir;
    const fs::path a = dir.file("opt/Lumavesta.app.yeni"), b = dir.file("opt/Lumavesta.app");
    fs::create_directories(a.parent_path());
    r.make(a, b);
    std::map<std::string, std::string> before = tree(a.parent_path()), want;
    for (const auto& [k, v] : before) {
      std::string name = k;
      if (k.rfind("Lumavesta.app.yeni", 0) == 0) name = "Lumavesta.app" + k.substr(18);
      else if (k.rfind("Lumavesta.app", 0) == 0) name = "Lumavesta.app.yeni" + k.substr(13);
      want[name] = v;
    }
    const std::vector<std::string> argv = {LV_TOOL, "swap", a.string(), b.string()};
    auto ran = lvtest::run(r.noExchange ? withoutExchange(argv) : argv);
    EXPECT_EQ(ran.exit, r.exit) << ran.err;
    EXPECT_EQ(tree(a.parent_path()), r.exit == 0 ? want : before);
    if (r.exit == 0 && r.noExchange) {
      EXPECT_NE(ran.err.find(fallbackSaid), std::string::npos) << ran.err;
    } else if (r.exit == 0) {
      EXPECT_EQ(ran.err, "") << "exchanged in one step, nothing to say";
    }
    if (r.exit != 0) {
      EXPECT_NE(ran.err.find("cannot swap"), std::string::npos) << ran.err;
    }
  }
}

// Two file systems: no exchange is possible, and none is faked by a copy.
TEST(SwapTool, AcrossFileSystemsChangesNothing) {
  sandbox::TempDir dir;
  // A folder of this run's own there: another build's tests may run beside.
  char shm[] = "/dev/shm/lv-swap-test.XXXXXX";
  if (!::mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm here";
  const fs::path a = dir.file("a"), b = shm;
  fs::create_directories(a);
  struct Gone {
    fs::path p;
    ~Gone() { fs::remove_all(p); }
  } gone{b};
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_dev == sb.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  sandbox::writeFile(a / "v", "a");
  sandbox::writeFile(b / "v", "b");
  auto ran = lvtest::run({LV_TOOL, "swap", a.string(), b.string()});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_NE(ran.err.find("cannot swap"), std::string::npos) << ran.err;
  EXPECT_EQ(sandbox::readFile(a / "v"), "a");
  EXPECT_EQ(sandbox::readFile(b / "v"), "b");
}

}  // namespace
