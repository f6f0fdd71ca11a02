/*
 * Builds the heavy pages of a restaurant till in memory and serves them over HTTP, so that a
 * benchmark can time a browser on them. A request to /bench/plan stores how many page changes to
 * make and whether to scroll; the next login page takes that plan, clears it and writes it into
 * its script. From there the count travels in the address of each kasa.php page, one less every
 * time. The script reports loads and frame gaps to /bench/mark, which prints them. The plan must
 * therefore be set before the login page is requested.
 */
#include "tools/heavy_page.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {
namespace {

constexpr int products = 300;
constexpr int tables = 60;
// Must stay a multiple of 4: BMP rows are padded to 4 bytes, and pictureOf writes none.
constexpr int picture = 96;  // pixels a side
// heavyPage writes the same list, in the same order, into the page for the script's walk; change
// both together.
constexpr const char* views[] = {"urunler", "masalar", "siparisler"};
// The views pick a group with i % 6, so this must keep at least six entries.
constexpr const char* groups[] = {"Sıcak", "Soğuk", "Tatlı", "Izgara", "Salata", "Çorba"};

// Set by /bench/plan and taken by the login page. Atomic because the server handles requests on
// several threads.
std::atomic<int> plannedNavs{0};
std::atomic<bool> plannedScroll{false};

// Low byte first, as BMP stores its numbers: 0x1234 goes out as 34 12.
void put16(std::string& s, unsigned v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Product n's picture: a 24-bit BMP, a gradient in a colour of its own with a disc and stripes,
// different for every n, so that no two decode to the same pixels.
std::string pictureOf(int n) {
  const int w = picture, h = picture, row = w * 3;  // 288 bytes: a multiple of 4, no padding
  std::string s;
  s.reserve(54 + size_t(row) * h);
  s += "BM";
  // The size of the whole file: 14 bytes of file header and 40 of picture header, then the pixels.
  // Here that is 54 + 288 * 96 = 27702.
  put32(s, 54 + row * h);
  put32(s, 0);
  put32(s, 54);
  put32(s, 40);
  put32(s, w);
  // A positive height means the rows are stored bottom up, so y = 0 below is the lowest row on the
  // screen.
  put32(s, h);
  put16(s, 1);
  put16(s, 24);
  put32(s, 0);
  put32(s, row * h);
  put32(s, 2835);
  put32(s, 2835);
  put32(s, 0);
  put32(s, 0);
  // The start colour depends on n alone, so a picture is the same on each request. For n = 1 it is
  // 97, 137, 191.
  const unsigned r0 = (n * 97) % 256, g0 = (n * 57 + 80) % 256, b0 = (n * 31 + 160) % 256;
  // The centre lies between 20 and 75 both ways and the radius between 12 and 31. A disc may reach
  // past the edge; the loop visits just the pixels inside, which cuts it off.
  const int cx = 20 + n % 56, cy = 20 + (n * 7) % 56, rad = 12 + n % 20;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < rad * rad;
      // Diagonal bands 6 pixels wide, one in every 24, shifted by n.
      const bool stripe = ((x + y + n) / 6) % 4 == 0;
      unsigned r = (r0 + x * 2) % 256, g = (g0 + y * 2) % 256, b = (b0 + (x ^ y)) % 256;
      if (disc) r = 255 - r, g = 255 - g;
      if (stripe) b = 255 - b;
      // A 24-bit BMP holds each pixel as blue, green, red.
      s += char(b);
      s += char(g);
      s += char(r);
    }
  return s;
}

// The id "grid" is what the script scrolls. data-name holds "ürün" in lower case because the
// search lowers what was typed before comparing. Product 1 falls in group "Soğuk" at 57,13 ₺: 20 +
// 37 and 13.
std::string productsView() {
  std::string s = "<div id=\"grid\" class=\"grid\">\n";
  for (int i = 1; i <= products; ++i) {
    char item[512];
    std::snprintf(item, sizeof item,
                  "<button class=\"item\" data-name=\"ürün %03d %s\"><img src=\"/public/pos/img/%d.bmp\" width=\"%d\" "
                  "height=\"%d\" alt=\"\"><span>Ürün %03d</span><small>%s</small><b>%d,%02d ₺</b></button>\n",
                  i, groups[i % 6], i, picture, picture, i, groups[i % 6], 20 + (i * 37) % 380, (i * 13) % 100);
    s += item;
  }
  return s + "</div>\n";
}

std::string tablesView() {
  std::string s = "<div id=\"map\" class=\"map\">\n";
  for (int i = 1; i <= tables; ++i) {
    const int col = (i - 1) % 10, line = (i - 1) / 10;
    const char* state = i % 3 == 0 ? "full" : i % 5 == 0 ? "bill" : "free";
    char t[512];
    std::snprintf(t, sizeof t,
                  "<button class=\"table %s\" style=\"left:%dpx;top:%dpx;border-radius:%s\"><b>Masa %d</b>"
                  "<span>%d kişi</span><small>%d,00 ₺</small></button>\n",
                  state, 12 + col * 92 + (line % 2) * 30, 12 + line * 96, i % 4 == 0 ? "50%" : "10px", i,
                  2 + i % 6, i % 3 == 0 ? 100 + i * 17 : 0);
    s += t;
  }
  return s + "</div>\n";
}

std::string ordersView() {
  std::string s = "<table class=\"lines\"><thead><tr><th>Masa</th><th>Ürün</th><th>Adet</th><th>Tutar</th>"
                  "<th>Durum</th></tr></thead><tbody>\n";
  // The remainders keep the table within 1 to 60 and the product within 1 to 300, so each row
  // names ones the other views show. Row 1 is table 2, product 008, two pieces.
  for (int i = 1; i <= 120; ++i) {
    char r[256];
    std::snprintf(r, sizeof r, "<tr><td>Masa %d</td><td>Ürün %03d</td><td>%d</td><td>%d,%02d ₺</td><td>%s</td></tr>\n",
                  1 + i % tables, 1 + (i * 7) % products, 1 + i % 4, 20 + (i * 37) % 380, (i * 13) % 100,
                  i % 3 ? "hazırlanıyor" : "servis edildi");
    s += r;
  }
  return s + "</tbody></table>\n";
}

// The grid has a height and an overflow of its own, so it scrolls inside main; the script's scroll
// run moves the grid's scrollTop and depends on this.
constexpr char style[] = R"(
*{box-sizing:border-box}body{margin:0;font-family:sans-serif;background:#eef1f4;color:#123;display:grid;
grid-template-columns:1fr 300px;grid-template-rows:56px 1fr;height:100vh;overflow:hidden}
header{grid-column:1/3;display:flex;gap:12px;align-items:center;padding:8px 16px;background:#0D2A44;color:#fff}
header a{color:#fff;padding:8px 14px;border-radius:6px;background:#1d4a74;text-decoration:none}
header a.on{background:#f0a020;color:#000}header input{margin-left:auto;font-size:16px;padding:8px;width:260px}
main{overflow:auto;padding:12px;position:relative}aside{overflow:auto;background:#fff;border-left:1px solid #ccd}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(130px,1fr));gap:10px;height:100%;overflow:auto}
.item{display:flex;flex-direction:column;align-items:center;gap:4px;padding:8px;border:1px solid #ccd;
border-radius:8px;background:#fff;box-shadow:0 1px 3px rgba(0,0,0,.15);font-size:13px}
.item img{border-radius:6px}.item[hidden]{display:none}
.map{position:relative;height:620px;background:repeating-linear-gradient(45deg,#e4e8ec 0 10px,#dde2e7 10px 20px)}
.table{position:absolute;width:80px;height:80px;display:flex;flex-direction:column;align-items:center;
justify-content:center;border:2px solid #456;font-size:12px}.free{background:#cfe8cf}.full{background:#f4c7b8}
.bill{background:#f7e39a}.lines{width:100%;border-collapse:collapse;background:#fff}
.lines td,.lines th{border-bottom:1px solid #dde;padding:6px 8px;text-align:left}
.order{padding:8px 12px;border-bottom:1px solid #eee}.order b{display:block}.order.new{background:#fff6d8}
)";

// The page's script: the search, the order list, and what the benchmark planned.
constexpr char script[] = R"(
const orders = [];
for (let i = 0; i < 24; i++) orders.push({t: 1 + (i * 7) % 60, n: 1 + i % 5, s: i * 40});
let tick = 0;
function drawOrders() {
  let h = '';
  for (const o of orders)
    h += '<div class="order' + (o.s < 3 ? ' new' : '') + '"><b>Masa ' + o.t + '</b>' + o.n +
         ' kalem, ' + Math.floor(o.s / 60) + ' dk ' + (o.s % 60) + ' sn</div>';
  document.getElementById('orders').innerHTML = h;
}
setInterval(() => {
  tick++;
  for (const o of orders) o.s++;
  if (tick % 5 === 0) { orders.pop(); orders.unshift({t: 1 + tick % 60, n: 1 + tick % 7, s: 0}); }
  drawOrders();
}, 1000);
drawOrders();
const search = document.getElementById('search');
search.addEventListener('input', () => {
  const q = search.value.toLocaleLowerCase('tr');
  for (const item of document.querySelectorAll('.item')) item.hidden = q && !item.dataset.name.includes(q);
});
function mark(q) { return fetch('/bench/mark?' + q, {cache: 'no-store'}); }
function next() {
  if (plan.left <= 0) return;
  const at = views.indexOf(plan.view);
  location.href = '/public/pos/kasa.php?view=' + views[(at + 1) % views.length] + '&left=' + (plan.left - 1);
}
function scrollGrid(done) {
  const grid = document.getElementById('grid');
  const gaps = [];
  let last = 0;
  const end = performance.now() + 5000;
  function frame(t) {
    if (last) gaps.push(t - last);
    last = t;
    const room = grid.scrollHeight - grid.clientHeight;
    grid.scrollTop = room > 0 ? (grid.scrollTop + 7) % room : 0;
    if (t < end) requestAnimationFrame(frame); else done(gaps);
  }
  requestAnimationFrame(frame);
}
addEventListener('load', () => {
  mark('at=loaded&view=' + plan.view + '&left=' + plan.left).then(() => {
    if (!plan.scroll) { setTimeout(next, 300); return; }
    setTimeout(() => scrollGrid(gaps => {
      gaps.sort((a, b) => a - b);
      const at = f => gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * f))].toFixed(2) : '-1';
      mark('at=frames&n=' + gaps.length + '&median=' + at(0.5) + '&p95=' + at(0.95)).then(() => setTimeout(next, 300));
    }), 3000);
  });
});
)";

// view goes into the title and the script as it stands, so callers must pass one of the three
// names in views.
std::string heavyPage(const std::string& view, int left, bool scroll) {
  std::string s = "<!doctype html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Kasa - " + view +
                  "</title><style>" + style + "</style></head>\n<body>\n<header>";
  for (const char* v : views)
    s += std::string("<a href=\"/public/pos/kasa.php?view=") + v + "\"" + (view == v ? " class=\"on\"" : "") + ">" +
         (std::string(v) == "urunler" ? "Ürünler" : std::string(v) == "masalar" ? "Masalar" : "Siparişler") + "</a>";
  s += "<input id=\"search\" type=\"search\" placeholder=\"Ürün ara\"></header>\n<main>\n";
  s += view == "masalar" ? tablesView() : view == "siparisler" ? ordersView() : productsView();
  s += "</main>\n<aside id=\"orders\"></aside>\n<script>\nconst views = ['urunler', 'masalar', 'siparisler'];\n";
  // The script walks on while left is above 0. With view "urunler" and left 2 it opens masalar
  // with left 1, then siparisler with left 0, and stops there. With scroll set it first waits 3
  // seconds, scrolls for 5 and reports the median and 95th percentile of the frame gaps.
  s += "const plan = {view: '" + view + "', left: " + std::to_string(left) + ", scroll: " + (scroll ? "true" : "false") +
       "};\n";
  return s + script + "</script>\n</body></html>\n";
}

}  // namespace

void serveHeavy(httplib::Server& svr) {
  // exchange reads and clears in one step, so loading a login page again gives a still page
  // without walk or scroll. The view is always "urunler", the one with the grid that scrolling
  // needs.
  auto first = [](const httplib::Request&, httplib::Response& res) {
    // The planned walk starts from the login page once.
    res.set_content(heavyPage("urunler", plannedNavs.exchange(0), plannedScroll.exchange(false)),
                    "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  };
  svr.Get("/public/pos/login.php", first);
  svr.Get("/public/garson/login.php", first);
  svr.Get("/public/pos/kasa.php", [](const httplib::Request& req, httplib::Response& res) {
    std::string view = req.has_param("view") ? req.get_param_value("view") : "urunler";
    // An unknown view becomes "urunler", which keeps heavyPage's rule about its names.
    if (view != "masalar" && view != "siparisler") view = "urunler";
    int left = 0;
    // atoi gives 0 for text that is no number, which ends the walk.
    if (req.has_param("left")) left = std::atoi(req.get_param_value("left").c_str());
    res.set_content(heavyPage(view, left, false), "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  });
  svr.Get(R"(/public/pos/img/(\d+)\.bmp)", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::atoi(req.matches[1].str().c_str());
    // The pattern lets through digits alone, but 0 and numbers above 300 have no product.
    if (n < 1 || n > products) {
      res.status = 404;
      return;
    }
    res.set_content(pictureOf(n), "image/bmp");
    // Pictures may come from the browser's cache for a day, while the pages are no-store and
    // fetched anew each time.
    res.set_header("Cache-Control", "max-age=86400");
  });
  svr.Get("/bench/plan", [](const httplib::Request& req, httplib::Response& res) {
    // Each call replaces the whole plan: a parameter left out resets its part to 0 or false, and
    // only "1" turns scrolling on.
    plannedNavs = req.has_param("navs") ? std::atoi(req.get_param_value("navs").c_str()) : 0;
    plannedScroll = req.has_param("scroll") && req.get_param_value("scroll") == "1";
    res.set_content("ok\n", "text/plain");
  });
  svr.Get("/bench/mark", [](const httplib::Request& req, httplib::Response& res) {
    std::string line = "mark";
    // Takes the known keys in this fixed order, whatever their order in the request, and skips
    // missing ones. A load prints, for example, "mark at=loaded view=urunler left=2".
    for (const char* key : {"at", "view", "left", "n", "median", "p95"})
      if (req.has_param(key)) line += std::string(" ") + key + "=" + req.get_param_value(key);
    std::printf("%s\n", line.c_str());
    res.set_content("", "text/plain");
    res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace tool
