// The installation stage: the package and the installer script go into a fresh work folder, the
// script is started as a process of its own, and the terminal steps aside so that it can be replaced.
#include "updater/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/files.h"
#include "core/fill.h"
#include "core/gptr.h"
#include "core/http.h"
#include "core/io.h"
#include "core/post.h"
#include "updater/fetch.h"
#include "updater/ossl.h"
#include "updater/package.h"
#include "updater/rollback.h"

namespace Updater {
namespace {


// One literal word inside the script's double quotes.
std::string quoted(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string describe(const GError* e) {
  return std::string(g_quark_to_string(e->domain)) + " " + std::to_string(e->code) + ": " + e->message;
}

// The script of its own session: when the terminal ends, or the terminal's session or process
// group is signalled as it closes, the installer runs on.
void ownSession(gpointer) { setsid(); }

}  // namespace

std::string script(const std::string& w, const std::string& b, long p, const Plan& plan) {
  const std::string W = quoted(w), B = quoted(b), A = quoted(plan.app), V = quoted(plan.version),
                    D = quoted(plan.data.empty() ? T::dir() : plan.data), pid = std::to_string(p);
  const std::string probes = std::to_string(std::max(plan.reportWait, 1) * 2);  // one each half second
  // The package was extracted and checked before the terminal quit; APP is that checked bundle.
  // The lock keeps a second installer of this user away from the swap until the first one is
  // done; a lock that cannot be had does not stop the update. At no moment is there no bundle at
  // B, a power cut at any step included: the new one is copied next to it (same folder, so same
  // file system) and flushed to disk, and only then do the two trade names in one exchange; the
  // old one is then the backup B.eski. Copy and exchange are the running bundle's own tool's, of
  // the same build as this text, and known to run here (the release may be the one refused).
  // RAPOR, the report path, is set only when the new version is in place: it is started with it
  // and given its time to report (the old one, after a failed copy or exchange, gets none); one
  // that ends first or stays silent is ended with everything it started, the old bundle comes
  // back by an exchange too and is started, and V is recorded as refused with the time of the
  // failure. A copy or exchange that fails is recorded the same way, with a note of its own: the
  // same version would otherwise be fetched, announced and tried again at every start. The
  // backup goes only after a good report, the refused bundle once it is out of place. ESKI is
  // where the old bundle is: it is renamed to B.eski with -T, so that it never lands inside a
  // B.eski that could not be removed, and stays at B.yeni when that fails; the rollback runs
  // only the tool of a folder the script put there.
  // What the script makes in the data folder is the user's alone; the versions it starts get
  // the mask the terminal had. Each @NAME@ below is filled once with the quoted value above or a
  // name of rollback.h; a value is never read as a slot.
  return text::fill(R"sh(#!/bin/sh
U=$(umask); umask 077
APP="@W@/acik/@A@"
while kill -0 @PID@ 2>/dev/null; do sleep 0.5; done
command exec 9>>"@D@/@LOCK@" && flock 9
rm -rf "@B@.eski" "@B@.yeni"
"@B@/bin/lumavesta-tool" copy "$APP" "@B@.yeni" && KOPYA=1
[ -n "$KOPYA" ] && "@B@/bin/lumavesta-tool" swap "@B@.yeni" "@B@" && RAPOR="@W@/@REPORT@"
[ -n "$RAPOR" ] && { mv -T "@B@.yeni" "@B@.eski" && ESKI="@B@.eski" || ESKI="@B@.yeni"; }
[ -z "$RAPOR" ] && rm -rf "@B@.yeni"
[ -z "$RAPOR" ] && printf '%s %s\n' "@V@" "$(date +%s)" >> "@D@/@REFUSED@" && printf '%s\n' "@V@" > "@D@/@NOTPLACED@"
(umask $U; @VARIABLE@="$RAPOR" exec /usr/bin/setsid "@B@/AppRun" 9>&-) & P=$!
n=0; while [ -n "$RAPOR" ] && [ ! -e "$RAPOR" ] && [ $n -lt @PROBES@ ] && kill -0 $P 2>/dev/null; do sleep 0.5; n=$((n+1)); done
[ -n "$RAPOR" ] && [ ! -e "$RAPOR" ] && GERI=1
[ -n "$GERI" ] && { kill -TERM -$P; sleep 2; kill -KILL -$P; wait $P; } 2>/dev/null
[ -n "$GERI" ] && "$ESKI/bin/lumavesta-tool" swap "$ESKI" "@B@" && rm -rf "$ESKI"
[ -n "$GERI" ] && printf '%s %s\n' "@V@" "$(date +%s)" >> "@D@/@REFUSED@" && printf '%s\n' "@V@" > "@D@/@ROLLEDBACK@"
[ -n "$GERI" ] && (umask $U; exec /usr/bin/setsid -f "@B@/AppRun" 9>&-)
[ -n "$RAPOR" ] && [ -z "$GERI" ] && rm -rf "$ESKI"
rm -rf "@W@")sh",
                    {{"@W@", W},
                     {"@B@", B},
                     {"@A@", A},
                     {"@V@", V},
                     {"@D@", D},
                     {"@PID@", pid},
                     {"@PROBES@", probes},
                     {"@LOCK@", lockFile},
                     {"@REPORT@", reportFile},
                     {"@VARIABLE@", reportVariable},
                     {"@REFUSED@", refusedFile},
                     {"@ROLLEDBACK@", rolledBackFile},
                     {"@NOTPLACED@", notPlacedFile}});
}

namespace {

GPtr<GError> errnoError(int err, const std::string& what, const std::string& path) {
  return GPtr<GError>(g_error_new(G_FILE_ERROR, g_file_error_from_errno(err), "%s “%s”: %s", what.c_str(),
                                  path.c_str(), g_strerror(err)));
}

std::string fileError(int err, const std::string& what, const std::string& path) {
  return describe(errnoError(err, what, path).get());
}

// A new file in the private work folder: created here and now, never opened through a link.
io::Fd createNew(const std::string& path) {
  return io::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Writes data to the new file path; empty, or what went wrong.
std::string writeNew(const std::string& path, std::string_view data) {
  io::Fd fd = createNew(path);
  if (!fd) return fileError(errno, "Failed to create file", path);
  errno = 0;
  const bool written = io::writeAll(fd.get(), data);
  const int writeErr = errno ? errno : EIO;
  const bool closed = fd.close();
  if (!written) return fileError(writeErr, "Failed to write file", path);
  if (!closed) return fileError(errno, "Failed to write file", path);
  return {};
}

const auto quiet = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL);

// Whether unzip finds the archive itself sound, testing it without writing anything: after a
// failed extraction, that tells a full disk or folder from a damaged package.
bool sound(const std::string& pkg) {
  char* test[] = {const_cast<char*>("/usr/bin/unzip"), const_cast<char*>("-t"), const_cast<char*>("-q"),
                  const_cast<char*>(pkg.c_str()), nullptr};
  gint status = 0;
  return g_spawn_sync(nullptr, test, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

Installed notStarted(Cause cause, std::string why) { return {cause, failedPrefix + std::move(why)}; }

}  // namespace

Work::Work() {
  // Private and new: the time keeps the folder's name readable, the random part makes it one
  // that nobody could have prepared, and mkdtemp fails rather than reuse a folder.
  std::string w = std::string(g_get_tmp_dir()) + "/" + workPrefix +
                  std::to_string(static_cast<long long>(std::time(nullptr))) + "-XXXXXX";
  if (!g_mkdtemp_full(w.data(), 0700)) {
    error_ = fileError(errno, "Failed to create folder", w);
    return;
  }
  path_ = std::move(w);
  // Released with the process, however it ends: a folder nobody locks has been left behind. A
  // lock that cannot be had only leaves this folder to a sweep of another run.
  lock_ = io::Fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock_) ::flock(lock_.get(), LOCK_EX | LOCK_NB);
}

Work::~Work() {
  if (path_.empty() || kept_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void sweep() {
  try {
    const std::string tmp = g_get_tmp_dir();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(workPrefix)) continue;
      const std::string w = tmp + "/" + name;
      io::Fd fd(::open(w.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      // In use by a Work of a running terminal, or an installer script's.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || kindOf(w + "/" + scriptFile) != Kind::none) continue;
      std::error_code gone;
      std::filesystem::remove_all(w, gone);
    }
  } catch (...) {
    // Out of memory: what was left stays for the next start.
  }
}

Download download(const std::string& url, const std::string& path, const std::string& caFile, std::size_t maxBody,
                  long stall) {
  Download out;
  io::Fd fd = createNew(path);
  if (!fd) {
    out.cause = Cause::local;
    out.error = fileError(errno, "Failed to create file", path);
    return out;
  }
  ossl::MdCtx md(EVP_MD_CTX_new());
  int writeErr = 0;
  http::Request req = request(url, caFile, maxBody, stall);
  req.sink = [&](std::string_view bytes) {
    errno = 0;
    if (!io::writeAll(fd.get(), bytes)) {
      writeErr = errno ? errno : EIO;
      return false;
    }
    out.size += bytes.size();
    return EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()) == 1;
  };
  const bool hashing = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  const http::Response res = hashing ? http::fetch(req) : http::Response{};
  const bool closed = fd.close();
  const int closeErr = errno;
  if (!hashing || (!res.ok && res.failure == http::Failure::sink)) {
    out.cause = Cause::local;
    out.error = writeErr ? fileError(writeErr, "Failed to write file", path) : "SHA-256: " + path;
    return out;
  }
  out.cause = causeOf(res);
  if (out.cause != Cause::none) return out;
  if (!closed) {
    out.cause = Cause::local;
    out.error = fileError(closeErr, "Failed to write file", path);
    return out;
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out.digest.data(), &len) != 1 || len != out.digest.size()) {
    out.cause = Cause::local;
    out.error = "SHA-256: " + path;
  }
  return out;
}

Installed prepare(const std::string& v, Work& work, std::string& app) {
  const std::string& w = work.path();
  const std::string pkg = work.package(), acik = w + "/acik";

  // Extracted before anything is announced, while the terminal still runs: what would be
  // installed is checked first, and the click only has to start the script.
  GError* raw = nullptr;
  gint status = 0;
  char* unzip[] = {const_cast<char*>("/usr/bin/unzip"), const_cast<char*>("-q"), const_cast<char*>("-o"),
                   const_cast<char*>(pkg.c_str()), const_cast<char*>("-d"), const_cast<char*>(acik.c_str()), nullptr};
  if (!g_spawn_sync(nullptr, unzip, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status, &raw)) {
    GPtr<GError> e(raw);
    return notStarted(Cause::local, describe(e.get()));
  }
  if (!g_spawn_check_wait_status(status, &raw)) {
    GPtr<GError> e(raw);
    // A signed archive that unzip cannot read stays so; a full disk may pass.
    return notStarted(sound(pkg) ? Cause::local : Cause::package, describe(e.get()));
  }
  const PackageVerdict verdict = mayInstall(unpacked(acik), v);
  if (!verdict.ok) return {Cause::package, "güncelleme " + v + " kurulmadı: " + verdict.why};
  app = verdict.app;
  return {};
}

std::vector<std::string> installerEnvironment(const std::vector<std::string>& terminal, const EnvChanges& env) {
  // The script's own variables start unset: an inherited GERI would roll a good update back, an
  // inherited RAPOR would wait for a report after a failed swap, an inherited KOPYA would try to
  // swap in a copy that failed, an inherited ESKI would name the backup.
  EnvChanges changes = {{"RAPOR", std::nullopt}, {"GERI", std::nullopt}, {"KOPYA", std::nullopt}, {"ESKI", std::nullopt}};
  changes.insert(changes.end(), env.begin(), env.end());
  std::vector<std::string> out;
  for (const std::string& e : terminal) {
    const std::string name = e.substr(0, e.find('='));
    if (std::none_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; })) out.push_back(e);
  }
  // The last change of a name is the one that holds.
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const bool later = std::any_of(it + 1, changes.end(), [&](const auto& c) { return c.first == it->first; });
    if (!later && it->second) out.push_back(it->first + "=" + *it->second);
  }
  return out;
}

Installed launch(const std::string& v, Work& work, const std::string& app, const std::string& bundle,
                 const std::function<void()>& quit, int reportWait, const EnvChanges& changes) {
  const std::string& b = bundle.empty() ? T::bundle() : bundle;
  const std::string& w = work.path();
  const std::string kur = w + "/" + scriptFile;
  GError* raw = nullptr;
  Plan plan;
  plan.app = app;
  plan.version = v;
  plan.reportWait = reportWait;
  const std::string text = script(w, b, static_cast<long>(getpid()), plan);
  // Through a side file of a fresh name, so the shell never sees the script half written.
  if (!g_file_set_contents_full(kur.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw)) {
    GPtr<GError> e(raw);
    return notStarted(Cause::local, describe(e.get()));
  }

  // Not waited for: without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the shell through a short-lived
  // intermediate child, so it leaves no zombie and is adopted by init when the terminal ends.
  // Environment (installerEnvironment), working folder and standard streams are the terminal's;
  // other descriptors close.
  std::vector<std::string> terminal;
  {
    GPtr<gchar*> own(g_get_environ());
    for (gchar** e = own.get(); e && *e; ++e) terminal.emplace_back(*e);
  }
  std::vector<std::string> env = installerEnvironment(terminal, changes);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(kur.c_str()), nullptr};
  if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DEFAULT, ownSession, nullptr, nullptr, &raw)) {
    GPtr<GError> e(raw);
    return notStarted(Cause::local, describe(e.get()));
  }
  work.keep();  // the script's now: it removes the folder at its end

  T::log("güncelleme " + v + " kuruluyor");
  if (quit) T::post(quit);
  return {};
}

Installed install(const std::string& v, Work& work, const std::string& bundle, const std::function<void()>& quit,
                  int reportWait) {
  std::string app;
  if (Installed ready = prepare(v, work, app); ready.cause != Cause::none) return ready;
  return launch(v, work, app, bundle, quit, reportWait);
}

bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit, int reportWait) {
  Work work;
  std::string line;
  if (!work.ok()) {
    line = failedPrefix + work.error();
  } else if (std::string e = writeNew(work.package(), package); !e.empty()) {
    line = failedPrefix + e;
  } else {
    Installed done = install(v, work, bundle, quit, reportWait);
    if (done.cause == Cause::none) return true;
    line = std::move(done.line);
  }
  T::log(line);
  return false;
}

}  // namespace Updater
