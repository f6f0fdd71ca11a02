#pragma once
// kasa-sim --heavy: a register's working pages at the weight of a real one, for measuring the
// terminal on them. Three views (products, tables, orders), each a page of its own under
// /public/pos/: a grid of 300 products with a picture each (made here, never downloaded), a
// floor map of 60 tables, the running order list that a script updates every second, and a
// search box over the products. The login page is the products view.
//
// A benchmark drives it over HTTP: GET /bench/plan?navs=N&scroll=1 sets what the next login
// page does (scroll its grid for 5 s recording requestAnimationFrame intervals, then walk N
// navigations between the views); the pages report on /bench/mark, printed on standard output
// as "mark ..." lines with the page's figures.
//
// Threads: the handlers run on the HTTP server's threads.
#include <httplib.h>

namespace tool {

void serveHeavy(httplib::Server& svr);

}  // namespace tool
