// How the one web view behaves beyond plain loading: failures, crashes, new windows, dialogs,
// and what reconnecting hears of the machine's network and of the person's hands.
#include "core/files.h"
#include "shell/term.h"

namespace {

constexpr char failedLine[] = "sayfa açılamadı: ";
constexpr char crashedLine[] = "içerik süreci çöktü, yeniden yükleniyor";
constexpr char hungLine[] = "sayfa yanıt vermiyor, yeniden yükleniyor (";
constexpr char crashLoopLine[] = "içerik süreci 60 saniyede 3 kez çöktü, sayfa yeniden yüklenmiyor (";
constexpr char dialogTitle[] = "Lumavesta";
constexpr char okButton[] = "Tamam";
constexpr char cancelButton[] = "Vazgeç";

}  // namespace

void Term::loadFailed(int code, const std::string& description) { failed(code, description); }

void Term::failed(int code, const std::string& description) {
  // A load replaced by a newer one, or stopped by a policy decision, is not the server's fault.
  const host::Codes codes = host_.codes();
  if (code == codes.cancelled || code == codes.interrupted) return;
  T::log(failedLine + std::to_string(code) + " " + description + " (" + host_.url() + ")");
  unreachable(true);
}

void Term::crashed() {
  // The setup page is one page however often it is shown; a server page is its address.
  const bool onSetup = setup_.has_value();
  const std::string url = host_.url();
  if (!crashes_.allow(onSetup ? std::string() : url, deps_.now())) {
    // A page that takes its content process down on every load would be reloaded for ever.
    T::log(crashLoopLine + url + ")");
    if (!onSetup) unreachable();
    return;
  }
  T::log(crashedLine);
  again();
}

void Term::reloadHung() {
  T::log(hungLine + host_.url() + ")");
  again();
}

void Term::committed(const std::string&) { ++commits_; }

void Term::newWindow(const std::string& url) {
  // Never a second view: the target opens in this one, when it is a web address at all.
  if (guard::opensInView(url)) load(url);
}

void Term::alert(const std::string& text, std::function<void()> done) {
  // Its one button named like the confirm's, whatever language the system's own buttons speak.
  host_.dialog(dialogTitle, text, {okButton}, [done = std::move(done)](int) { done(); });
}

void Term::confirm(const std::string& text, std::function<void(bool)> done) {
  host_.dialog(dialogTitle, text, {okButton, cancelButton}, [done = std::move(done)](int button) { done(button == 0); });
}

void Term::prompt(const std::string& text, const std::string& value,
                  std::function<void(std::optional<std::string>)> done) {
  host_.ask(dialogTitle, text, value, {okButton, cancelButton},
            [done = std::move(done)](int button, const std::string& given) {
              done(button == 0 ? std::optional<std::string>(given) : std::nullopt);
            });
}

void Term::network(bool available) {
  if (networkUp_ && *networkUp_ != available) T::log(available ? networkBackLine : networkGoneLine);
  networkUp_ = available;
  reconnect_.network(available, deps_.now());
}

void Term::input() {
  // On a server's page input is the page's business.
  if (setup_) reconnect_.input();
}
