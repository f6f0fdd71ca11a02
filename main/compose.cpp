#include "main/compose.h"

#include <cstring>

#include "settings.h"
#include "shell/host/render.h"

namespace {

GRef<GtkApplication> newApplication() {
  host::chooseRenderPath();  // before GTK starts
  // A second launch finds the first one on the session bus and only activates it.
  return GRef<GtkApplication>::adopt(gtk_application_new(settings::appId, G_APPLICATION_DEFAULT_FLAGS));
}

// Starts the updater with its notice shown as a host dialog and its quit as the host's, and
// tells report of the start. host and report live for the rest of the run.
void startUpdater(host::Host& host, Updater::StartReport& report, Updater::Options opts) {
  host.watchStart([&report] { report.shown(); }, [&report](bool wasShown) { report.ending(wasShown); });
  opts.notice = [&host](const std::string& v, std::function<void()> closed) {
    host.dialog(Updater::noticeTitle, Updater::noticeText(v), {Updater::noticeButton},
                [closed = std::move(closed)](int) { closed(); });
  };
  opts.quit = [&host] { host.quit(); };
  Updater::start(std::move(opts));
}

Term::Deps depsFor(host::GtkHost& host, Updater::StartReport& report, Program::Options opts) {
  Term::Deps deps;  // the real discovery and check
  // Called last at start-up: the window and the view exist, and the first page is on its way.
  if (!opts.updater && !opts.started) return deps;
  deps.startUpdater = [&host, &report, updater = std::move(opts.updater),
                       started = std::move(opts.started)]() mutable {
    if (updater) startUpdater(host, report, std::move(*updater));
    if (started) started(host);
  };
  return deps;
}

// The update's installer and the version it starts outlive this run, and its private runtime
// folder with it: they get the session's own.
Program::Options withSession(Program::Options opts, const host::RuntimeDir& runtime) {
  if (opts.updater)
    opts.updater->installerEnv.insert(opts.updater->installerEnv.begin(), runtime.session().begin(),
                                      runtime.session().end());
  return opts;
}

}  // namespace

Program::Program(Options opts)
    // Without the updater nobody installed this run, and the path stays for whoever set it.
    : report_(opts.updater ? Updater::takeReportPath() : std::string(), opts.updater ? opts.updater->up : 0),
      app_(newApplication()),
      host_(app_.get(), opts.kiosk),
      term_(host_, depsFor(host_, report_, withSession(std::move(opts), runtime_))) {}

int Program::run() { return host_.run(term_); }

bool kioskSession() {
  const char* kiosk = g_getenv("LUMAVESTA_KIOSK");
  return kiosk && std::strcmp(kiosk, "1") == 0;
}
