// The installation stage: the package and the installer script go into a fresh work folder, the
// script is started as a process of its own, and the terminal steps aside so that it can be replaced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/gptr.h"
#include "core/io.h"
#include "core/t.h"
#include "updater/updater.h"

namespace Updater {
namespace {

constexpr char failedPrefix[] = "güncelleme kurulamadı: ";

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

std::string script(const std::string& w, const std::string& b, long pid, const Plan& plan) {
  const std::string W = quoted(w), B = quoted(b), A = quoted(plan.app), V = quoted(plan.version),
                    D = quoted(plan.data.empty() ? T::dir() : plan.data);
  const std::string probes = std::to_string(std::max(plan.reportWait, 1) * 2);  // one each half second
  // The package was extracted and checked before the terminal quit; APP is that checked bundle.
  // The lock keeps a second installer of this user away from the swap until the first one is
  // done; a lock that cannot be had does not stop the update. The swap puts the old bundle back
  // only when the rename worked and the copy did not, and then first removes the half-made copy.
  // RAPOR, the report path, is set only when the new version is in place: it is started with it
  // and given its time to report (the old one, after a failed swap, gets none); one that
  // ends first or stays silent is ended with everything it started, the old bundle comes back
  // and is started, and V is recorded as refused. The backup goes only after a good report.
  return "#!/bin/sh\n"
         "APP=\"" + W + "/acik/" + A + "\"\n"
         "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.5; done\n"
         "command exec 9>>\"" + D + "/" + lockFile + "\" && flock 9\n"
         "rm -rf \"" + B + ".eski\"\n"
         "if mv \"" + B + "\" \"" + B + ".eski\"; then if cp -a \"$APP\" \"" + B + "\"; then RAPOR=\"" + W +
         "/rapor\"; else rm -rf \"" + B + "\" && mv \"" + B + ".eski\" \"" + B + "\"; fi; fi\n"
         + reportVariable + "=\"$RAPOR\" /usr/bin/setsid \"" + B + "/AppRun\" 9>&- & P=$!\n"
         "n=0; while [ -n \"$RAPOR\" ] && [ ! -e \"$RAPOR\" ] && [ $n -lt " + probes +
         " ] && kill -0 $P 2>/dev/null; do sleep 0.5; n=$((n+1)); done\n"
         "[ -n \"$RAPOR\" ] && [ ! -e \"$RAPOR\" ] && GERI=1\n"
         "[ -n \"$GERI\" ] && { kill -TERM -$P; sleep 2; kill -KILL -$P; wait $P; } 2>/dev/null\n"
         "[ -n \"$GERI\" ] && rm -rf \"" + B + "\" && mv \"" + B + ".eski\" \"" + B + "\"\n"
         "[ -n \"$GERI\" ] && printf '%s\\n' \"" + V + "\" >> \"" + D + "/" + refusedFile + "\" && printf '%s\\n' \"" + V +
         "\" > \"" + D + "/" + rolledBackFile + "\"\n"
         "[ -n \"$GERI\" ] && /usr/bin/setsid -f \"" + B + "/AppRun\" 9>&-\n"
         "[ -n \"$RAPOR\" ] && [ -z \"$GERI\" ] && rm -rf \"" + B + ".eski\"\n"
         "rm -rf \"" + W + "\"";
}

namespace {

GPtr<GError> errnoError(int err, const std::string& what, const std::string& path) {
  return GPtr<GError>(g_error_new(G_FILE_ERROR, g_file_error_from_errno(err), "%s “%s”: %s", what.c_str(),
                                  path.c_str(), g_strerror(err)));
}

// A new file in the private work folder: created here and now, never opened through a link.
GPtr<GError> writeNew(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "Failed to create file", path);
  errno = 0;
  const bool written = io::writeAll(fd, data);
  const int writeErr = errno ? errno : EIO;
  const bool closed = ::close(fd) == 0;  // a full disk may only show here
  if (!written) return errnoError(writeErr, "Failed to write file", path);
  if (!closed) return errnoError(errno, "Failed to write file", path);
  return GPtr<GError>();
}

}  // namespace

bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit, int reportWait) {
  const std::string& b = bundle.empty() ? T::bundle() : bundle;
  auto fail = [](const GError* e) {
    T::log(failedPrefix + describe(e));
    return false;
  };

  // Private and new: the time keeps the folder's name readable, the random part makes it one
  // that nobody could have prepared, and mkdtemp fails rather than reuse a folder.
  std::string w = std::string(g_get_tmp_dir()) + "/Lumavesta-guncelleme-" +
                  std::to_string(static_cast<long long>(std::time(nullptr))) + "-XXXXXX";
  if (!g_mkdtemp_full(w.data(), 0700)) {
    int err = errno;
    return fail(errnoError(err, "Failed to create folder", w).get());
  }

  const std::string pkg = w + "/paket.zip", kur = w + "/kur.sh", acik = w + "/acik";
  if (auto e = writeNew(pkg, package)) return fail(e.get());

  // Extracted now, while the terminal still runs: what would be installed is checked first.
  GError* raw = nullptr;
  gint status = 0;
  char* unzip[] = {const_cast<char*>("/usr/bin/unzip"), const_cast<char*>("-q"), const_cast<char*>("-o"),
                   const_cast<char*>(pkg.c_str()), const_cast<char*>("-d"), const_cast<char*>(acik.c_str()), nullptr};
  const auto quiet = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_sync(nullptr, unzip, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status, &raw)) {
    GPtr<GError> e(raw);
    return fail(e.get());
  }
  if (!g_spawn_check_wait_status(status, &raw)) {
    GPtr<GError> e(raw);
    return fail(e.get());
  }
  const PackageVerdict verdict = mayInstall(unpacked(acik), v);
  if (!verdict.ok) {
    T::log("güncelleme " + v + " kurulmadı: paketteki sürüm " + (verdict.found.empty() ? "yok" : verdict.found));
    std::error_code ec;
    std::filesystem::remove_all(w, ec);
    return false;
  }

  Plan plan;
  plan.app = verdict.app;
  plan.version = v;
  plan.reportWait = reportWait;
  const std::string text = script(w, b, static_cast<long>(getpid()), plan);
  // Through a side file of a fresh name, so the shell never sees the script half written.
  if (!g_file_set_contents_full(kur.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw)) {
    GPtr<GError> e(raw);
    return fail(e.get());
  }

  // Not waited for: without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the shell through a short-lived
  // intermediate child, so it leaves no zombie and is adopted by init when the terminal ends.
  // Environment, working folder and standard streams are the terminal's; other descriptors close.
  // The script's own variables start unset: an inherited GERI would roll a good update back, an
  // inherited RAPOR would wait for a report after a failed swap.
  GPtr<gchar*> env(g_environ_unsetenv(g_environ_unsetenv(g_get_environ(), "RAPOR"), "GERI"));
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(kur.c_str()), nullptr};
  if (!g_spawn_async(nullptr, argv, env.get(), G_SPAWN_DEFAULT, ownSession, nullptr, nullptr, &raw)) {
    GPtr<GError> e(raw);
    return fail(e.get());
  }

  T::log("güncelleme " + v + " kuruluyor");
  if (quit) T::post(quit);
  return true;
}

}  // namespace Updater
