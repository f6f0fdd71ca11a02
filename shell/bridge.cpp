// The page message bridge: requests from the setup page, and replies into it.
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/term.h"

namespace {

constexpr char savedLine[] = "adres kaydedildi: ";

// Only the setup page is obeyed: it is loaded without a base URL, so its URL begins with
// "about:". The server's pages can post to the same handler and are ignored.
bool accepted(std::string_view senderUrl) { return senderUrl.empty() || senderUrl.starts_with("about:"); }

nlohmann::json record(const T::Kasa& k) { return {{"name", k.name}, {"ip", k.ip}, {"port", k.port}}; }

}  // namespace

void Term::message(const std::string& bodyJson, const std::string& senderUrl) {
  // Anything malformed is dropped without a reply or a log line.
  if (!accepted(senderUrl)) return;
  const auto body = nlohmann::json::parse(bodyJson, nullptr, false);
  if (!body.is_object()) return;
  const auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string()) return;
  if (*cmd == "bul") {
    search();
  } else if (*cmd == "baglan") {
    const auto srv = body.find("srv");
    connect(srv != body.end() && srv->is_string() ? srv->get<std::string>() : std::string());
  }
}

void Term::search() {
  // The worker gets a copy of find and the weak token, nothing else of this Term.
  std::weak_ptr<Term*> self = self_;
  auto answer = [self](const std::vector<T::Kasa>& found) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : found) list.push_back(record(k));
    if (auto t = self.lock()) (*t)->reply({{"cmd", "bul"}, {"list", std::move(list)}});
  };
  try {
    std::thread([find = deps_.find, answer] {
      std::vector<T::Kasa> found;
      try {
        found = find();
      } catch (...) {
        // A search that cannot run finds nothing.
      }
      T::post([answer, found = std::move(found)] { answer(found); });
    }).detach();
  } catch (const std::system_error&) {
    // No thread to search on: the page still gets its answer, so its button comes back.
    T::post([answer] { answer({}); });
  }
}

void Term::connect(const std::string& typed) {
  stopHeal();  // the user is choosing an address: the saved one no longer comes back by itself
  const std::string address = T::norm(typed);
  if (address.empty()) {
    reply({{"cmd", "hata"}, {"msg", T::emptyAddressText()}});
    return;
  }
  std::weak_ptr<Term*> self = self_;
  deps_.check(address, [self, address](std::optional<std::string> problem) {
    auto t = self.lock();
    if (!t) return;
    Term& term = **t;
    if (problem) {
      term.reply({{"cmd", "hata"}, {"msg", *problem}});
      return;
    }
    // No reply on success: the server's page replaces the setup page.
    T::saveServer(address);
    T::log(savedLine + address);
    term.open(address);
  });
}

void Term::reply(const nlohmann::json& obj) {
  std::string text;
  try {
    text = obj.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8: the reply is dropped without a trace
  }
  // Written like the page's own literals ("/" as "\/"), which the script reads the same way.
  std::string script = "window.__lvReply(";
  for (char c : text) {
    if (c == '/')
      script += "\\/";
    else
      script += c;
  }
  script += ')';
  host_.runScript(script);
}
