// General file helpers of the tool's commands. Failures throw std::runtime_error with a message
// for the user; the tool's frame prints it and exits with 1.
#include "tools/files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/gptr.h"
#include "core/io.h"

namespace tool {

void fail(const std::string& message) { throw std::runtime_error(message); }

std::string readFile(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
  // A folder can be opened for reading and would fail only at the first read, with a less clear
  // message.
  if (S_ISDIR(st.st_mode)) fail("cannot read " + path + ": it is a folder");
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));  // one allocation for a file that keeps its size
  char buf[65536];
  // Reads until read returns 0 rather than trusting st_size, so a file that grows meanwhile, or
  // reports size 0, is still read to its end.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void writeFile(const std::string& path, std::string_view data, unsigned mode) {
  // A bare name such as "a.deb" has an empty parent and needs no folder made; "out/a.deb" gives
  // "out".
  const std::string dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    fail("cannot create " + dir + ": " + std::strerror(errno));
  GError* raw = nullptr;
  if (!g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, static_cast<int>(mode), &raw)) {
    GPtr<GError> e(raw);
    fail(e->message);
  }
}

Mapped::Mapped(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("cannot read " + path + ": not a regular file");
  size_ = static_cast<size_t>(st.st_size);
  if (size_ == 0) return;  // nothing to map; bytes() is empty
  // The mapping outlives the descriptor, which closes when the constructor ends.
  data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data_ == MAP_FAILED) {
    data_ = nullptr;
    fail("cannot read " + path + ": " + std::strerror(errno));
  }
}

Mapped::~Mapped() {
  if (data_) munmap(data_, size_);
}

// The limit is checked after each block, so out may pass max by up to 64 KiB before the call gives
// up; exactly max bytes are still returned.
std::optional<std::string> readFd(int fd, std::size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) return std::nullopt;
  }
  return out;
}

// Changes the working folder of the whole process; replaceHere then works on names relative to it.
void enterDataFolder(const std::string& path) {
  io::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail("cannot open the data folder " + path + ": " + std::strerror(errno));
  if (::fchdir(dir.get()) != 0) fail("cannot enter " + path + ": " + std::strerror(errno));
}

// Does not throw when the folder can't be made, so the caller must look at path() before using it.
TempFolder::TempFolder(const char* pattern) {
  GError* raw = nullptr;
  GPtr<gchar> made(g_dir_make_tmp(pattern, &raw));
  GPtr<GError> e(raw);
  if (made)
    path_ = made.get();
  else
    why_ = e ? e->message : "cannot make it";
}

TempFolder::~TempFolder() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

void replaceHere(const std::string& name, const std::string& content) {
  // mkostemp writes the final name into side itself and creates the file with mode 0600. Being in
  // the same folder, it can be renamed over name in one step.
  std::string side = name + ".XXXXXX";
  io::Fd fd(::mkostemp(side.data(), O_CLOEXEC));
  if (!fd) fail("cannot write beside " + name + ": " + std::strerror(errno));
  // The flush must come before the rename; otherwise a power cut could leave name pointing at
  // content that never reached the disk.
  if (!io::writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    // Saved because unlink may change errno before the message is built.
    const int err = errno;
    ::unlink(side.c_str());
    fail("cannot write " + name + ": " + std::strerror(err));
  }
  fd.reset();
  if (::rename(side.c_str(), name.c_str()) != 0) {
    const int err = errno;
    ::unlink(side.c_str());
    fail("cannot replace " + name + ": " + std::strerror(err));
  }
  // Makes the rename itself last through a power cut. A failure here is not reported, as name
  // already holds the new content.
  io::Fd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (here) ::fsync(here.get());
}

}  // namespace tool
