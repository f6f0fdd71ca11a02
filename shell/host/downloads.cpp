#include "shell/host/downloads.h"

#include <glib/gstdio.h>

#include <utility>

namespace host {
namespace {

constexpr char noticeTitle[] = "Lumavesta";
constexpr char okButton[] = "Tamam";
constexpr char refusedText[] = "Bu terminalde dosya indirilemez.";
constexpr char fallbackName[] = "indirilen";
// Bytes: room left for " (N)" within any file system's 255.
constexpr size_t maxName = 200;
constexpr size_t maxExtension = 16;

bool exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

}  // namespace

Downloads::Downloads(WebKitNetworkSession* session, Dialogs& dialogs, std::function<GtkWindow*()> parent, bool kiosk)
    : dialogs_(dialogs), parent_(std::move(parent)), kiosk_(kiosk) {
  if (session) started_ = Connection(session, "download-started", G_CALLBACK(&Downloads::onStarted), this);
}

Downloads::~Downloads() {
  started_.reset();
  running_.clear();
}

std::string Downloads::folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir && g_mkdir_with_parents(dir, 0700) == 0) return dir;
  return g_get_home_dir();
}

std::string Downloads::freeName(const std::string& folder, const std::string& suggested) {
  // Only the last part of what the server or the page suggested, and nothing that could hide it.
  std::string name = suggested;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string clean;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) clean += char(c);
  while (!clean.empty() && (clean.front() == '.' || clean.front() == ' ')) clean.erase(0, 1);
  auto valid = [](const std::string& t) { return g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr); };
  if (clean.empty() || !valid(clean)) clean = fallbackName;
  // An extension is what comes after the last dot, when it is short; a long name is cut before
  // it, at a character's edge, so that the file still opens with what it is.
  auto dot = clean.rfind('.');
  std::string stem = clean, ext;
  if (dot != std::string::npos && dot != 0 && clean.size() - dot <= maxExtension) {
    stem = clean.substr(0, dot);
    ext = clean.substr(dot);
  }
  if (stem.size() + ext.size() > maxName) {
    stem.resize(maxName - ext.size());
    while (!valid(stem)) stem.pop_back();
  }
  clean = stem + ext;
  std::string candidate = clean;
  for (int n = 2; exists(folder + "/" + candidate) && n < 10000; ++n)
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  return candidate;
}

void Downloads::onStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer p) {
  auto* self = static_cast<Downloads*>(p);
  noThrow([&] {
    if (self->kiosk_) {
      // Before it has a destination: nothing is written anywhere.
      webkit_download_cancel(download);
      self->notice(refusedText);
      return;
    }
    auto r = std::make_unique<Running>();
    r->download = GRef<WebKitDownload>::retain(download);
    r->handlers.emplace_back(download, "decide-destination", G_CALLBACK(&Downloads::onDecide), self);
    r->handlers.emplace_back(download, "finished", G_CALLBACK(&Downloads::onFinished), self);
    r->handlers.emplace_back(download, "failed", G_CALLBACK(&Downloads::onFailed), self);
    self->running_.push_back(std::move(r));
  });
}

gboolean Downloads::onDecide(WebKitDownload* download, gchar* suggested, gpointer p) {
  auto* self = static_cast<Downloads*>(p);
  noThrow([&] {
    Running* r = self->find(download);
    if (!r) return;
    const std::string dir = folder();
    r->path = dir + "/" + freeName(dir, suggested ? suggested : "");
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, r->path.c_str());
  });
  return TRUE;
}

void Downloads::onFinished(WebKitDownload* download, gpointer p) {
  auto* self = static_cast<Downloads*>(p);
  noThrow([&] {
    Running* r = self->find(download);
    if (!r) return;
    // "finished" follows "failed" too; only a download that got its file is announced.
    if (!r->path.empty() && exists(r->path)) {
      GPtr<gchar> name(g_path_get_basename(r->path.c_str()));
      GPtr<gchar> dir(g_path_get_dirname(r->path.c_str()));
      self->notice(std::string("İndirildi: ") + name.get() + " (" + dir.get() + ")");
    }
  });
  self->forget(download);
}

void Downloads::onFailed(WebKitDownload* download, GError*, gpointer p) {
  auto* self = static_cast<Downloads*>(p);
  noThrow([&] {
    Running* r = self->find(download);
    if (r) r->path.clear();  // a cancelled or broken transfer leaves no file to announce
  });
}

Downloads::Running* Downloads::find(WebKitDownload* download) {
  for (auto& r : running_)
    if (r->download.get() == download) return r.get();
  return nullptr;
}

void Downloads::forget(WebKitDownload* download) {
  // From inside the download's own signal too: GLib holds the download for the emission.
  running_.remove_if([download](const std::unique_ptr<Running>& r) { return r->download.get() == download; });
}

void Downloads::notice(const std::string& text) {
  // Not modal: the page behind it goes on.
  dialogs_.show(parent_ ? parent_() : nullptr, noticeTitle, text, {okButton}, nullptr, false);
}

}  // namespace host
