// The installation stage: the package and the installer script go into a fresh work folder, the
// script is started as a process of its own, and the terminal steps aside so that it can be replaced.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/gptr.h"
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

std::string script(const std::string& w, const std::string& b, long pid) {
  const std::string W = quoted(w), B = quoted(b);
  // Line 6 puts the old bundle back only when the rename worked and the copy did not, and then
  // first removes the half-made copy: otherwise the backup would be moved into it. A backup that
  // cannot be removed after a good copy is left behind; the new bundle stays.
  // unzip -o: a work folder reused within the same second holds an earlier extraction, which is
  // overwritten as the copy tool of the original platform does, instead of a question on the
  // terminal's standard input that nobody answers.
  return "#!/bin/sh\n"
         "/usr/bin/unzip -q -o \"" + W + "/paket.zip\" -d \"" + W + "/acik\" || exit 1\n"
         "APP=$(ls -d \"" + W + "\"/acik/*.app | head -1)\n"
         "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.5; done\n"
         "rm -rf \"" + B + ".eski\"\n"
         "if mv \"" + B + "\" \"" + B + ".eski\"; then if cp -a \"$APP\" \"" + B + "\"; then rm -rf \"" + B +
         ".eski\"; else rm -rf \"" + B + "\" && mv \"" + B + ".eski\" \"" + B + "\"; fi; fi\n"
         "/usr/bin/setsid -f \"" + B + "/AppRun\"\n"
         "rm -rf \"" + W + "\"";
}

bool install(const std::string& v, std::string_view package, const std::string& bundle,
             const std::function<void()>& quit) {
  const std::string w =
      std::string(g_get_tmp_dir()) + "/Lumavesta-guncelleme-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string& b = bundle.empty() ? T::bundle() : bundle;
  auto fail = [](const std::string& why) {
    T::log(failedPrefix + why);
    return false;
  };

  if (g_mkdir_with_parents(w.c_str(), 0755) != 0) {
    int err = errno;
    GPtr<GError> e(g_error_new(G_FILE_ERROR, g_file_error_from_errno(err), "Failed to create folder “%s”: %s",
                               w.c_str(), g_strerror(err)));
    return fail(describe(e.get()));
  }

  const std::string pkg = w + "/paket.zip", kur = w + "/kur.sh";
  GError* raw = nullptr;
  // The package is replaced in place; the script goes to a side file first, so the shell never
  // sees it half written.
  if (!g_file_set_contents_full(pkg.c_str(), package.data(), static_cast<gssize>(package.size()),
                                G_FILE_SET_CONTENTS_NONE, 0644, &raw)) {
    GPtr<GError> e(raw);
    return fail(describe(e.get()));
  }
  const std::string text = script(w, b, static_cast<long>(getpid()));
  if (!g_file_set_contents_full(kur.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &raw)) {
    GPtr<GError> e(raw);
    return fail(describe(e.get()));
  }

  // Not waited for: without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the shell through a short-lived
  // intermediate child, so it leaves no zombie and is adopted by init when the terminal ends.
  // Environment, working folder and standard streams are the terminal's; other descriptors close.
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(kur.c_str()), nullptr};
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, ownSession, nullptr, nullptr, &raw)) {
    GPtr<GError> e(raw);
    return fail(describe(e.get()));
  }

  T::log("güncelleme " + v + " kuruluyor");
  if (quit) T::post(quit);
  return true;
}

}  // namespace Updater
