// The page message bridge: requests from the setup page, and replies into it.
#include <nlohmann/json.hpp>
#include <thread>

#include "core/address.h"
#include "core/discovery.h"
#include "core/files.h"
#include "core/post.h"
#include "core/thread_name.h"
#include "shell/term.h"

namespace {

constexpr char savedLine[] = "adres kaydedildi: ";

}  // namespace

void Term::message(const std::string& bodyJson, const std::string&) {
  // The sender's address cannot tell the setup page from a server page (the engine names the
  // view's newest request, not the page that posted), so only the page's secret counts.
  // Anything not obeyed or malformed is dropped without a reply or a log line.
  const auto body = nlohmann::json::parse(bodyJson, nullptr, false);
  if (!body.is_object()) return;
  const auto key = body.find("key");
  const std::string secret = key != body.end() && key->is_string() ? key->get<std::string>() : std::string();
  if (!setup_ || !guard::obeyed(setup_->secret, secret)) return;
  const auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string()) return;
  guard::Asker asker{secret, commits_};
  if (*cmd == "bul") {
    search(std::move(asker));
  } else if (*cmd == "baglan") {
    const auto srv = body.find("srv");
    connect(srv != body.end() && srv->is_string() ? srv->get<std::string>() : std::string(), std::move(asker));
  }
}

void Term::answer(const guard::Asker& asker, const nlohmann::json& obj) {
  if (setup_ && guard::answerable(setup_->secret, commits_, asker)) reply(obj);
}

void Term::search(guard::Asker asker) {
  // The worker gets a copy of find and the weak token, nothing else of this Term.
  std::weak_ptr<Term*> self = self_;
  auto answer = [self, asker = std::move(asker)](const std::vector<T::Kasa>& found) {
    if (auto t = self.lock()) (*t)->answer(asker, {{"cmd", "bul"}, {"list", T::toJson(found)}});
  };
  try {
    std::thread([find = deps_.find, answer] {
      T::nameThread("lv-search");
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

void Term::connect(const std::string& typed, guard::Asker asker) {
  reconnect_.choice();  // the user is choosing an address: the saved one no longer comes back by itself
  const std::string address = T::norm(typed);
  if (address.empty()) {
    answer(asker, {{"cmd", "hata"}, {"msg", T::emptyAddressText()}});
    return;
  }
  std::weak_ptr<Term*> self = self_;
  deps_.check(address, [self, address, asker = std::move(asker)](std::optional<std::string> problem) {
    auto t = self.lock();
    if (!t) return;
    Term& term = **t;
    if (problem) {
      term.answer(asker, {{"cmd", "hata"}, {"msg", *problem}});
      return;
    }
    // No reply on success: the server's page replaces the setup page. A passed check was asked
    // for by the setup page itself, so it is carried out even when the view has moved on since.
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
