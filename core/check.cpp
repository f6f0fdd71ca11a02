#include "core/check.h"

#include <memory>
#include <thread>

#include "core/address.h"
#include "core/http.h"
#include "core/post.h"
#include "core/thread_name.h"

namespace T {
namespace {

// What the user is told, by the kind of server the address names.
constexpr char registerUnreachable[] =
    "Kasaya bağlanılamadı. Kasa açık mı, kasada 'Garson ve reyon cihazlarının bağlanmasına izin ver' seçili mi?";
constexpr char cloudUnreachable[] = "Sunucuya bağlanılamadı, adresi ve internet bağlantısını kontrol edin.";
constexpr char registerNotFound[] = "Bu adreste Orbeno Kasa bulunamadı.";
constexpr char cloudNotFound[] = "Sunucuya ulaşıldı ama Lumavesta bulunamadı.";

constexpr long checkTimeout = 8;  // seconds for the whole exchange
// The body is read to its end but not kept past this: a large answer costs no memory, and one
// whose transfer breaks later is still a transport error. One that never ends meets the time-out.
constexpr std::size_t checkBody = 64 * 1024;

std::string unreachable(bool lan) { return lan ? registerUnreachable : cloudUnreachable; }

// A transport error wins over any status; only 200 to 399 means an Orbeno server answered.
std::optional<std::string> judge(bool lan, const http::Response& r) {
  if (!r.ok) return unreachable(lan);
  if (r.status >= 200 && r.status <= 399) return std::nullopt;
  return std::string(lan ? registerNotFound : cloudNotFound);
}

}  // namespace

void check(const std::string& address, CheckDone done, const std::string& caFile) {
  const bool lan = isLan(address);
  // A register is probed on its POS login page, a cloud tenant on its waiter login page.
  const std::string url = lan ? "http://" + address + "/public/pos/login.php"
                              : "https://" + address + "/public/garson/login.php";
  // Shared so that the callback survives a thread that could not be started.
  auto cb = std::make_shared<CheckDone>(std::move(done));

  // An address that forms no URL can never pass: the start page of a passed address must open.
  if (!validUrl(url)) {
    post([cb, text = unreachable(lan)] { (*cb)(text); });
    return;
  }
  http::Request req;
  req.url = url;
  req.timeout = checkTimeout;
  req.caFile = caFile;
  req.maxBody = checkBody;
  req.over = http::Over::drain;
  try {
    std::thread([cb, lan, req = std::move(req)] {
      T::nameThread("lv-check");
      try {
        auto outcome = judge(lan, http::fetch(req));
        post([cb, outcome = std::move(outcome)] { (*cb)(outcome); });
      } catch (...) {
        // Only running out of memory gets here; an exception must not end the program.
      }
    }).detach();
  } catch (...) {
    post([cb, text = unreachable(lan)] { (*cb)(text); });
  }
}

}  // namespace T
