#include "main/compose.h"

#include <gtk/gtk.h>

#include "core/gptr.h"
#include "shell/host/gtk_host.h"
#include "shell/host/render.h"
#include "shell/term.h"

void startUpdater(host::Host& host, Updater::Options opts) {
  opts.notice = [&host](const std::string& v, std::function<void()> closed) {
    host.dialog(Updater::noticeTitle, Updater::noticeText(v), {Updater::noticeButton},
                [closed = std::move(closed)](int) { closed(); });
  };
  opts.quit = [&host] { host.quit(); };
  Updater::start(std::move(opts));
}

int runTerminal(Updater::Options opts, bool kiosk) {
  // Made when an update's installer waits for this run to come up; it outlives the host, whose
  // start it is told of.
  Updater::StartReport report(Updater::takeReportPath(), opts.up);
  host::chooseRenderPath();  // before GTK starts
  // A second launch finds the first one on the session bus and only activates it.
  auto app = GRef<GtkApplication>::adopt(gtk_application_new(settings::appId, G_APPLICATION_DEFAULT_FLAGS));
  host::GtkHost host(app.get(), kiosk);

  Term::Deps deps;
  // Called last at start-up: the window and the view exist, and the first page is on its way.
  deps.startUpdater = [&host, &report, opts = std::move(opts)]() mutable {
    host.watchStart([&report] { report.shown(); }, [&report](bool wasShown) { report.ending(wasShown); });
    startUpdater(host, std::move(opts));
  };
  Term term(host, std::move(deps));
  return host.run(term);
}
