#pragma once
// Local files, version and log of the connection core. Each value is computed once, on first
// use from any thread, and never changes during the run. Nothing here throws: failures become
// absent values or lost log lines, as each operation states.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace T {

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

}  // namespace T
