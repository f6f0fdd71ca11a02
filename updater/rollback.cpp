#include "updater/rollback.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/files.h"
#include "core/io.h"

namespace Updater {

std::string takeReportPath() {
  const char* v = std::getenv(reportVariable);
  std::string path = v ? v : "";
  ::unsetenv(reportVariable);
  return path;
}

StartReport::StartReport(std::string path, int upSeconds) : path_(std::move(path)), upSeconds_(upSeconds) {
  done_ = path_.empty();
}

StartReport::~StartReport() {
  if (up_) g_source_remove(up_);
}

void StartReport::shown() {
  if (done_ || up_) return;
  up_ = g_timeout_add_seconds(static_cast<guint>(std::max(upSeconds_, 0)), [](gpointer d) {
    auto* self = static_cast<StartReport*>(d);
    self->up_ = 0;
    self->make();
    return G_SOURCE_REMOVE;
  }, this);
}

void StartReport::ending(bool wasShown) {
  if (wasShown) make();
}

void StartReport::make() {
  if (done_) return;
  done_ = true;
  io::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) io::writeAll(fd.get(), T::version() + "\n");
}

}  // namespace Updater
