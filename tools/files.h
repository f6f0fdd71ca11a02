#pragma once
// General file helpers of the tool's commands. Failures throw std::runtime_error with a message
// for the user; the tool's frame prints it and exits with 1.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

// Ends a command with message, as every failure here does.
[[noreturn]] void fail(const std::string& message);

// The whole of a file the publisher names (a key, a manifest, a package), through a link when
// it is one, of any size. Files of the bundle itself are read with T::readSmall, as the terminal
// reads them.
std::string readFile(const std::string& path);
// Replaces path with data as a whole (through a side file), making its folders first.
void writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// What is left to read from the descriptor fd up to its end (or to a read error); absent when
// that is more than max bytes.
std::optional<std::string> readFd(int fd, std::size_t max = std::string::npos);

// Makes the data folder at path the working folder, as the commands that write the terminal's
// data files for the user who runs them do.
void enterDataFolder(const std::string& path);

// Removes path and everything below it (a link itself, never what it points to); nothing there
// is no failure.
void removeAll(const std::string& path);

// Replaces name in the working folder with content as the terminal replaces its data files:
// a side file flushed first, renamed over it, then the folder flushed, so a power cut leaves the
// old content or the new one. Owner only, as the terminal makes them.
void replaceHere(const std::string& name, const std::string& content);

// A fresh folder of the tool's own (mode 0700) in the temporary folder, named after pattern
// ("lumavesta-release-XXXXXX"); it goes with everything in it (links removed, never followed)
// when the holder does. path() is empty when it could not be made, and why() says why.
class TempFolder {
 public:
  explicit TempFolder(const char* pattern);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_, why_;
};

// A file's bytes mapped read-only: a large package is read straight from the page cache, with no
// copy. The file must not shrink while it is mapped.
class Mapped {
 public:
  explicit Mapped(const std::string& path);
  ~Mapped();
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tool
