#pragma once
// What becomes of a file that a page has the engine download. Outside the kiosk it goes to
// the user's download folder under a name no earlier file has (a second tap on the same link
// keeps both), and a short notice names it. In the kiosk nothing is written: the download is
// cancelled before it has a destination, and a short notice says so.
//
// Threads: main thread only.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/gptr.h"
#include "shell/host/dialogs.h"
#include "shell/host/gobject_holders.h"

namespace host {

class Downloads {
 public:
  // Watches session's downloads; dialogs must outlive this. parent answers the window the
  // notices belong to (null when none).
  Downloads(WebKitNetworkSession* session, Dialogs& dialogs, std::function<GtkWindow*()> parent, bool kiosk);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The name a download suggested as a plain file name in folder that no file has yet: path
  // parts, control characters and leading dots go; "indirilen" when nothing is left or the
  // name is no UTF-8; at most 200 bytes, a longer name cut before its extension; " (2)",
  // " (3)", ... before the extension while the name is taken.
  static std::string freeName(const std::string& folder, const std::string& suggested);
  // The user's download folder (made when missing), else the home folder.
  static std::string folder();

 private:
  struct Running {
    GRef<WebKitDownload> download;
    std::string path;  // where it is written, once decided
    std::list<Connection> handlers;
  };
  static void onStarted(WebKitNetworkSession* session, WebKitDownload* download, gpointer self);
  static gboolean onDecide(WebKitDownload* download, gchar* suggested, gpointer self);
  static void onFinished(WebKitDownload* download, gpointer self);
  static void onFailed(WebKitDownload* download, GError* error, gpointer self);
  Running* find(WebKitDownload* download);
  void forget(WebKitDownload* download);
  void notice(const std::string& text);

  Dialogs& dialogs_;
  std::function<GtkWindow*()> parent_;
  const bool kiosk_;
  Connection started_;
  std::list<std::unique_ptr<Running>> running_;
};

}  // namespace host
