// lumavesta-tool connect through the real binary, against a register on loopback: an address
// that passes the setup page's check is saved where the terminal reads it (a kiosk user's own
// data folder, written as that user, in a folder that stands for the machine's root), and one
// that fails is refused with the page's own text and saves nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "tests/support/sandbox.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;

// The kiosk user nobody's home under a folder that stands for the root, nobody's as on a machine.
struct Root {
  sandbox::TempDir dir;
  std::string path = dir.file("root");
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
  Root() {
    passwd* pw = ::getpwnam("nobody");
    if (!pw) throw std::runtime_error("no user nobody");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    home = path + pw->pw_dir;
    fs::create_directories(home);
    ::chmod(path.c_str(), 0755);
    for (fs::path p = home; p != fs::path(path); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chown(home.c_str(), uid, gid);
  }
  std::string server() const { return home + "/.local/share/Lumavesta/server.txt"; }
  sandbox::Outcome connect(const std::string& address) const {
    return sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "connect", "--user", "nobody", "--root", path,
                         address});
  }
};

TEST(ConnectTool, ChecksThenSavesAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  kasa.start();
  lvtest::Refused down;
  const std::string downAt = "127.0.0.1:" + std::to_string(down.port());

  struct Row {
    const char* what;
    std::string typed;
    std::optional<std::string> saved;  // the server file afterwards; absent: none
    std::string says;
  } rows[] = {
      {"a register that answers, typed with spaces", "  " + kasa.at() + " ", kasa.at(), "saved " + kasa.at()},
      {"nothing usable", " / ", std::nullopt, "Adres gerekli: kasa için 192.168.1.10:8095"},
      {"no register there", downAt, std::nullopt, downAt + ": "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Root root;
    auto o = root.connect(r.typed);
    EXPECT_EQ(o.status, r.saved ? 0 : 1) << o.out;
    EXPECT_NE(o.out.find(r.says), std::string::npos) << o.out;
    EXPECT_EQ(sandbox::readFile(root.server()), r.saved) << o.out;
    if (!r.saved) {
      EXPECT_NE(o.out.find("nothing saved"), std::string::npos) << o.out;
      continue;
    }
    // The user's own file and folders, owner only like the terminal's; no side file left.
    for (const std::string& p : {root.server(), root.home + "/.local/share/Lumavesta", root.home + "/.local"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, root.uid) << p;
    }
    struct stat st {};
    ::stat(root.server().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int files = 0;
    for (auto& e : fs::directory_iterator(root.home + "/.local/share/Lumavesta")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);

    // Again with another address: replaced whole.
    sandbox::writeFile(root.server(), "10.1.1.1:8095");
    ::chown(root.server().c_str(), root.uid, root.gid);
    auto again = root.connect(kasa.at());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(sandbox::readFile(root.server()), kasa.at());
  }
}

// Root without --user saves root's own address, which no user's terminal opens: it does so, and
// says so; with --user it says nothing of the kind.
TEST(ConnectTool, RootWithoutUserIsWarned) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root";
  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  kasa.start();
  struct Row {
    const char* what;
    bool user;
  } rows[] = {{"without --user", false}, {"with --user", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Root root;
    sandbox::TempDir home;
    auto o = r.user ? root.connect(kasa.at())
                    : sandbox::run({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", LV_TOOL, "connect", kasa.at()},
                                   {{"HOME", home.path()}, {"XDG_DATA_HOME", ""}});
    EXPECT_EQ(o.status, 0) << o.out;
    const std::string rootFile = home.file(".local/share/Lumavesta/server.txt");
    EXPECT_EQ(o.out.find("warning: run as root without --user, this saves the address for root (" +
                         home.file(".local/share/Lumavesta") + "/server.txt)") != std::string::npos,
              !r.user)
        << o.out;
    EXPECT_EQ(sandbox::readFile(r.user ? root.server() : rootFile), kasa.at()) << o.out;
  }
}

// A link the user put where the data folder goes is refused, and what it points at stays as it was.
TEST(ConnectTool, RefusesALinkInTheUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  kasa.start();
  Root root;
  const std::string victim = root.dir.file("victim");
  fs::create_directories(victim);
  fs::create_directories(root.home + "/.local/share");
  for (const std::string& p : {root.home + "/.local", root.home + "/.local/share"})
    ::chown(p.c_str(), root.uid, root.gid);
  fs::create_symlink(victim, root.home + "/.local/share/Lumavesta");
  ::lchown((root.home + "/.local/share/Lumavesta").c_str(), root.uid, root.gid);
  auto o = root.connect(kasa.at());
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(root.home + "/.local/share/Lumavesta is a symbolic link"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::is_empty(victim));
}

// The account that owns the loopback connection from port: the kernel's own table of TCP sockets.
std::optional<uid_t> ownerOf(int port, int serverPort) {
  char want[64];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", port, serverPort);
  std::istringstream table(sandbox::readFile("/proc/net/tcp").value_or(""));
  for (std::string line; std::getline(table, line);) {
    if (line.find(want) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 8 && fields >> f; ++i) {
    }
    return static_cast<uid_t>(std::stoul(f));
  }
  return std::nullopt;
}

// The check reads what a server sends, so it runs as the user whose address it saves, as the
// save does: the register sees its request come from the user's socket, never root's.
TEST(ConnectTool, ChecksAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  lvtest::Server kasa;
  std::mutex lock;
  std::vector<std::optional<uid_t>> owners;
  const int port = kasa.port();
  kasa.routes().Get("/public/pos/login.php", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(lock);
    owners.push_back(ownerOf(req.remote_port, port));
    res.status = 200;
  });
  kasa.start();
  Root root;
  auto o = root.connect(kasa.at());
  EXPECT_EQ(o.status, 0) << o.out;
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0], std::optional<uid_t>(root.uid));
}

}  // namespace
