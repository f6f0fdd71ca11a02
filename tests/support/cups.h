#pragma once
// A private CUPS server for one test: its own configuration, spool, log and socket in a fresh
// folder, started by the test and ended with it, so tests run side by side and no system print
// service is needed. Its queues keep each job's data as one file (job-N) in a folder of the
// queue's own: a printer whose paper a test can read. Programs reach it through CUPS_SERVER.
// Failures throw std::runtime_error. One test thread uses it.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/gptr.h"

namespace testcups {

class Cups {
 public:
  // Everything in folder (made when missing); the socket too where its path is short enough (a
  // socket's path is limited to about 100 characters), else in a short folder of its own in /tmp.
  explicit Cups(const std::string& folder) : dir_(folder) {
    namespace fs = std::filesystem;
    for (const char* d : {"etc", "spool/tmp", "cache", "state", "log", "bin/backend"}) fs::create_directories(dir_ + "/" + d);
    sockDir_ = dir_;
    if (dir_.size() > 90) {
      std::string sock = "/tmp/lv-cups-XXXXXX";
      if (!::mkdtemp(sock.data())) throw std::runtime_error("cannot make a folder for the CUPS socket");
      sockDir_ = sock;
      ownSockDir_ = true;
      fs::permissions(sockDir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    write("etc/cupsd.conf", "Listen " + server() + "\nLogLevel info\nWebInterface No\nBrowsing No\n"
                            "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    write("etc/cups-files.conf", "ServerRoot " + dir_ + "/etc\nRequestRoot " + dir_ + "/spool\nTempDir " + dir_ +
                                     "/spool/tmp\nCacheDir " + dir_ + "/cache\nStateDir " + dir_ +
                                     "/state\nAccessLog " + dir_ + "/log/access_log\nErrorLog " + dir_ +
                                     "/log/error_log\nPageLog " + dir_ + "/log/page_log\nPrintcap " + dir_ +
                                     "/printcap\nDataDir /usr/share/cups\nServerBin " + dir_ + "/bin\n");
    // The system's filters and helpers, and one backend of the test's own. Owner-only, so cupsd
    // runs it as itself and it can write where the test reads.
    for (auto& e : fs::directory_iterator("/usr/lib/cups"))
      if (e.path().filename() != "backend") fs::create_symlink(e.path(), dir_ + "/bin/" + e.path().filename().string());
    write("bin/backend/keep",
          "#!/bin/sh\n[ $# -eq 0 ] && { echo 'direct keep \"Unknown\" \"Folder\"'; exit 0; }\n"
          "folder=${DEVICE_URI#keep:}\n"
          "if [ -n \"$6\" ]; then cat -- \"$6\"; else cat; fi > \"$folder/.job-$1\" && mv \"$folder/.job-$1\" "
          "\"$folder/job-$1\"\n");
    fs::permissions(dir_ + "/bin/backend/keep", fs::perms::owner_all);

    std::vector<std::string> argv = {"cupsd", "-f", "-c", dir_ + "/etc/cupsd.conf", "-s", dir_ + "/etc/cups-files.conf"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* raw = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &raw)) {
      GPtr<GError> e(raw);
      throw std::runtime_error(std::string("cannot start cupsd (package cups): ") + e->message);
    }
    pid_ = pid;
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ready()) throw std::runtime_error("cupsd did not answer: " + log());
  }
  ~Cups() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (ownSockDir_) std::filesystem::remove_all(sockDir_, ec);
  }
  Cups(const Cups&) = delete;
  Cups& operator=(const Cups&) = delete;

  // The value of CUPS_SERVER for programs that use this server.
  std::string server() const { return sockDir_ + "/cups.sock"; }
  std::string env() const { return "CUPS_SERVER=" + server(); }
  // Adds a queue whose jobs become files in a folder of its own; answers that folder.
  std::string addQueue(const std::string& name) {
    const std::string paper = dir_ + "/paper-" + name;
    std::filesystem::create_directories(paper);
    run({"lpadmin", "-h", server(), "-p", name, "-E", "-v", "keep:" + paper});
    return paper;
  }
  // The data of each job the queue's backend received, oldest first.
  static std::vector<std::string> jobs(const std::string& paper) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(paper))
      if (e.path().filename().string().rfind("job-", 0) == 0) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string log() const {
    std::ifstream in(dir_ + "/log/error_log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs a CUPS client program against this server; throws with its output when it fails.
  std::string run(std::vector<std::string> argv) const {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar** envp = g_environ_setenv(g_get_environ(), "CUPS_SERVER", server().c_str(), TRUE);
    GPtr<gchar*> ownedEnv(envp);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* raw = nullptr;
    const bool started = g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                                      &status, &raw);
    GPtr<gchar> o(out), e(err);
    GPtr<GError> error(raw);
    if (!started) throw std::runtime_error(argv[0] + ": " + error->message);
    std::string said = std::string(o ? o.get() : "") + (e ? e.get() : "");
    if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error(argv[0] + " failed: " + said);
    return said;
  }

 private:
  bool ready() const {
    if (!std::filesystem::exists(server())) return false;
    try {
      return run({"lpstat", "-r"}).find("not running") == std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }
  void write(const std::string& rel, const std::string& text) const { std::ofstream(dir_ + "/" + rel) << text; }

  std::string dir_, sockDir_;
  bool ownSockDir_ = false;
  pid_t pid_ = -1;
};

}  // namespace testcups
