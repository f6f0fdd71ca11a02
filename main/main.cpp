// The program entry: the application, its GTK host and the one Term, wired together; the
// self-updater is started by Term as its last start-up step. Reads no command line and no
// environment of its own.
#include <gtk/gtk.h>

#include "core/gptr.h"
#include "shell/host/gtk_host.h"
#include "shell/term.h"
#include "updater/updater.h"

namespace {

constexpr char appId[] = "app.lumavesta.Terminal";
constexpr char noticeTitle[] = "Lumavesta güncellemesi";
constexpr char noticeStart[] = "Yeni sürüm ";  // + version + noticeEnd
constexpr char noticeEnd[] = " hazır. Güncelleme birkaç saniye sürer; uygulama kapanıp kendiliğinden yeniden açılır.";
constexpr char noticeButton[] = "Güncelle";

}  // namespace

int main() {
  g_set_prgname("lumavesta");
  // A second launch finds the first one on the session bus and only activates it.
  auto app = GRef<GtkApplication>::adopt(gtk_application_new(appId, G_APPLICATION_DEFAULT_FLAGS));
  host::GtkHost host(app.get());

  Term::Deps deps;
  deps.startUpdater = [&host] {
    Updater::Options opts;
    opts.notice = [&host](const std::string& v, std::function<void()> closed) {
      host.dialog(noticeTitle, noticeStart + v + noticeEnd, {noticeButton},
                  [closed = std::move(closed)](int) { closed(); });
    };
    opts.quit = [&host] { host.quit(); };
    Updater::start(std::move(opts));
  };
  Term term(host, std::move(deps));
  return host.run(term);
}
