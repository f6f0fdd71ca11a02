// Start-up, the window and the menu, and the two menu-level requests (setup, reopen).
#include "core/address.h"
#include "core/files.h"
#include "shell/term.h"

namespace {

constexpr char startLine[] = "Lumavesta ";  // + version + startLineEnd
constexpr char startLineEnd[] = " başlıyor";
constexpr char savedLine[] = "kayıtlı adres: ";
constexpr char userAgentApp[] = "LumavestaTerminal";

}  // namespace

Term::Term(host::Host& host, Deps deps)
    : host_(host),
      deps_(std::move(deps)),
      self_(std::make_shared<Term*>(this)),
      reconnect_(host_, deps_.check, [this](const std::string& address) { open(address); }) {}

Term::~Term() = default;

void Term::started() {
  T::log(startLine + T::version() + startLineEnd);
  // Logged next to the start line, before the window's own lines (the drawing path).
  const auto saved = T::readServer();
  if (saved) T::log(savedLine + *saved);
  host_.buildMenu();
  host_.createWindow(userAgentApp, T::version(), std::string(hardeningJs));
  host_.present();
  zoom_ = readZoom();
  if (zoom_ != 100) host_.setZoom(zoom_ / 100.0);
  if (auto keys = readKeyboard()) host_.setKeyboard(*keys);
  // The saved address is opened without a check: a server that is down shows up as a load
  // failure, which brings the setup page back.
  if (saved) {
    open(*saved);
  } else {
    showSetup(std::nullopt, std::nullopt);
  }
  if (deps_.startUpdater) deps_.startUpdater();
}

void Term::reopen() { host_.present(); }

void Term::setup() {
  // The user goes to the settings: being a navigation, this ends any reconnecting, so no page of
  // the saved address may replace them.
  showSetup(T::readServer(), std::nullopt);
}
