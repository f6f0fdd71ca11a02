#pragma once
// The connection core: local files, version and log; server address rules; the server check;
// register discovery. No GUI. Nothing here throws: failures become absent values, texts or
// lost log lines, as each operation states.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace T {

// ---- Local files, version and log (files.cpp) ----
// Each value is computed once, on first use from any thread, and never changes during the run.

// The running bundle folder {B}: the parent of the folder that holds the executable.
const std::string& bundle();
// Short version from the bundle's Info.json ("CFBundleShortVersionString"); "0.0.0" when the
// file, the key or a text value is missing.
const std::string& version();
// Pure. The short version an Info.json text names ("CFBundleShortVersionString"); absent when
// the text is no JSON object or that value is missing or no text. (AppRun's sed reads the same
// key on its own: a shell script cannot call this.)
std::optional<std::string> versionOf(std::string_view infoJson);
// Any thread. A small file read whole, never through a link; absent when it is no plain file,
// cannot be read or holds more than max bytes.
std::optional<std::string> readSmall(const std::string& path, std::size_t max = 64 * 1024);
// The bundle's resource folder ({B}/Resources); empty when the bundle has none.
const std::string& res();
// The data folder (XDG data home + "/Lumavesta"); its first use tries once to create it.
const std::string& dir();
const std::string& serverFile();  // dir() + "/server.txt"
const std::string& logPath();     // dir() + "/garson-log.txt"
// Any thread. Replaces the file at path, in the data folder, atomically and durably, as the
// server file is replaced; errors are swallowed.
void replaceFile(const std::string& path, std::string_view content);

// Any thread. Appends "[yyyy-MM-dd HH:mm:ss] message\n" in one write: the line is whole and
// in the file when this returns, or lost. Never truncates, replaces or reports.
void log(std::string_view message);
// The line log() writes for a given local time; pure, for tests.
std::string logLine(std::string_view message, std::int64_t unixSeconds);

// ---- Server address rules (address.cpp). Any thread; pure but for the server file. ----
inline constexpr char defaultPort[] = "8095";
std::string norm(std::string_view input);
bool isLan(std::string_view address);
// The start page of an address; absent when no valid URL can be formed from it.
std::optional<std::string> target(std::string_view address);
// True when text is an absolute http(s) URL with a host that the HTTP client and the web
// engine would accept as it stands.
bool validUrl(std::string_view text);
// The answer to a connect with nothing usable in the address field.
const std::string& emptyAddressText();
// Main thread in the terminal. Absent when nothing usable is saved.
std::optional<std::string> readServer();
// Replaces the server file atomically and durably; errors are swallowed.
void saveServer(std::string_view address);

// ---- Main context hand-off (post.cpp) ----
// Any thread. Queues fn on the default GLib main context; it never runs inside this call.
void post(std::function<void()> fn);

// ---- Server check (check.cpp) ----
// Absent on success, else the Turkish text for the user.
using CheckDone = std::function<void(std::optional<std::string>)>;
// Main thread. One GET off the main thread; done runs exactly once, later, on the main
// context. caFile is for tests only: empty means the system's CA store.
void check(const std::string& address, CheckDone done, const std::string& caFile = {});

// ---- Register discovery (kasa.cpp) ----
struct Kasa {
  std::string name;
  std::string ip;
  std::int64_t port = 8095;
  bool operator==(const Kasa&) const = default;
};
// Never on the main thread: blocks 1.5 to 1.8 s. Writes one log line. Lists at most 256
// registers; senders after those are ignored.
std::vector<Kasa> findKasa();
// Reads one reply datagram (at most its first 1024 bytes) from sender; pure. A reply whose
// non-empty "ip" is not a dotted IPv4 address, or whose integral "port" lies outside 1 to
// 65535, is no register's.
std::optional<Kasa> readReply(std::string_view bytes, const std::string& sender);
// Pure. A register as the setup page lists it, {"name", "ip", "port"}, and the page's list of
// them; `lumavesta-tool find --json` prints the same list.
nlohmann::json toJson(const Kasa& k);
nlohmann::json toJson(const std::vector<Kasa>& found);

}  // namespace T
