// The saved address: what reads back, how saving replaces the file, and that a writer killed at
// any moment leaves one whole address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "core/address.h"
#include "core/files.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Temporary files that a save left behind in folder.
int leftovers(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind("server.txt.", 0) == 0) ++n;
  return n;
}

// These run in this process, on its own data folder (main.cpp).
TEST(ReadServer, Table) {
  struct Row {
    std::optional<std::string> bytes;  // absent: no file
    std::optional<std::string> read;
  } rows[] = {
      {"192.168.1.10:8095", "192.168.1.10:8095"},
      {"  192.168.1.10:8095\n", "192.168.1.10:8095"},
      {"\r\n\t kasa.firma \u00a0\u2028\u0085\u3000", "kasa.firma"},  // Unicode spaces and line breaks
      {"ka sa\nfirma", "ka sa\nfirma"},                                // only the ends are trimmed
      {"HTTP://firma", "HTTP://firma"},                                // not normalised again
      {"şube.firma", "şube.firma"},
      {"", std::nullopt},
      {" \n\r\n\t ", std::nullopt},
      {"kasa\xff", std::nullopt},  // not UTF-8
      {"\xc3", std::nullopt},      // a cut sequence
      {std::nullopt, std::nullopt},
  };
  for (auto& r : rows) {
    fs::remove(T::serverFile());
    if (r.bytes) sandbox::writeFile(T::serverFile(), *r.bytes);
    EXPECT_EQ(T::readServer(), r.read) << "file: [" << r.bytes.value_or("(none)") << "]";
  }
  fs::remove(T::serverFile());
  fs::create_directory(T::serverFile());
  EXPECT_EQ(T::readServer(), std::nullopt) << "a folder in the file's place";
  fs::remove(T::serverFile());
}

TEST(SaveServer, ReplacesTheWholeFile) {
  struct Row {
    std::string address;
    std::optional<std::string> read;
  } rows[] = {
      {"şube1.firma.orbeno.cloud", "şube1.firma.orbeno.cloud"},
      {"192.168.1.10:8095", "192.168.1.10:8095"},  // 17 bytes, no line break: nothing of the longer one stays
      {"10.0.0.5:8095", "10.0.0.5:8095"},
      {" kasa.firma\n", "kasa.firma"},  // stored as given, trimmed when read
      {"", std::nullopt},
  };
  for (auto& r : rows) {
    T::saveServer(r.address);
    EXPECT_EQ(sandbox::readFile(T::serverFile()), r.address) << "saved: [" << r.address << "]";
    EXPECT_EQ(T::readServer(), r.read) << "saved: [" << r.address << "]";
  }
  EXPECT_EQ(leftovers(T::dir()), 0);
}

TEST(SaveServer, ReadOnlyFileKeepsItsAddress) {
  sandbox::TempDir home;
  const sandbox::Env env = {{"XDG_DATA_HOME", home.path()}};
  const std::string folder = home.path() + "/Lumavesta";
  ASSERT_EQ(sandbox::run({LV_PROBE, "save", "192.168.1.10:8095"}, env).status, 0);
  sandbox::ReadOnly locked(home.path(), folder + "/server.txt");
  if (!locked.held()) GTEST_SKIP() << sandbox::ReadOnly::why;

  // The folder stays writable: a rename could still replace the file, and must not.
  EXPECT_EQ(locked.run({LV_PROBE, "save", "sube1.firma.orbeno.cloud"}, env).status, 0);
  EXPECT_EQ(sandbox::readFile(folder + "/server.txt"), "192.168.1.10:8095");
  EXPECT_EQ(locked.run({LV_PROBE, "read"}, env).out, "192.168.1.10:8095");
  EXPECT_EQ(leftovers(folder), 0);
}

// A writer that saves two addresses in turn is killed at random moments; each time the file
// must hold one of them whole. SIGKILL stands for a crash of the program; a power cut also loses
// what the kernel had not written yet, which the flush before the rename is there for.
TEST(SaveServer, KilledWriterLeavesOneWholeAddress) {
  using Clock = std::chrono::steady_clock;
  const std::string a = "192.168.1.10:8095", b = "sube1.firma.orbeno.cloud";
  const std::string file = T::serverFile();
  T::saveServer(a);
  // Kills land anywhere within the first few saves of each writer.
  auto start = Clock::now();
  T::saveServer(a);
  const auto save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

  const auto seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  // The delay counts from the writer's first finished save, so a writer slow to come up (a loaded
  // machine, a sanitizer) still meets kills inside its saves. While one of the two outcomes has
  // not been seen the range grows, so a writer slower than the measured save still reaches it.
  long range = 3 * save.count() + 100;
  std::map<std::string, int> seen;
  int kills = 0;
  // Three seconds, or longer on a disk so slow that neither address has been seen yet.
  const auto until = Clock::now() + std::chrono::seconds(3), limit = until + std::chrono::seconds(12);
  while (Clock::now() < until || (seen.size() < 2 && Clock::now() < limit)) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // A forked copy of this process rather than a new program: one that started afresh would
    // spend most of each round loading its libraries.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that stopped half way
      ::close(ready[0]);
      T::saveServer(b);
      (void)!::write(ready[1], "s", 1);
      for (unsigned i = 0;; ++i) T::saveServer(i % 2 ? b : a);
    }
    ::close(ready[1]);
    char c;
    const bool first = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(first) << "the writer ended before its first save";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, range)(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(sandbox::reap(pid), 128 + SIGKILL);
    ++kills;
    auto content = sandbox::readFile(file);
    ASSERT_TRUE(content == a || content == b)
        << "after kill " << kills << " (seed " << seed << ") the file holds [" << content.value_or("(none)") << "]";
    ++seen[*content];
    EXPECT_EQ(T::readServer(), content);
    if (seen.size() < 2 && kills % 50 == 0) range *= 2;
  }
  // Both addresses must have been in the file at some kill, or the writers never got to save.
  EXPECT_EQ(seen.size(), 2u) << "kills: " << kills << ", seed " << seed;
  // A draft carries a name only between its flush and the rename, a tiny part of each save; a
  // named draft from the start would be left behind by about every other kill. Filesystems
  // without unnamed files (overlayfs before Linux 6.6) only have the named kind.
  if (io::Fd(::open(T::dir().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644))) {
    EXPECT_LE(leftovers(T::dir()), kills / 10 + 1);
  }
  std::printf("[ figures  ] one save: %ld us, kill range %ld us; %d kills: %d found %s, %d found %s; temporary files left: %d\n",
              static_cast<long>(save.count()), range, kills, seen[a], a.c_str(), seen[b], b.c_str(), leftovers(T::dir()));
}

}  // namespace
