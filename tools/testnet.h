#pragma once
// Where lumavesta-tool may broadcast or answer broadcasts: only inside the test network that
// scripts/netns makes, which has no way out to a real shop's network. Any thread.
#include <dirent.h>
#include <sys/stat.h>

#include <regex>
#include <string>

namespace tool {

// The name of the scripts/netns namespace this process runs in; empty anywhere else (the
// machine's own network, or a namespace that the test network did not make).
inline std::string testNetwork() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return {};
  DIR* d = ::opendir("/run/netns");
  if (!d) return {};
  static const std::regex ours("lv[0-9]+(t|s|r[0-9]+)");
  std::string found;
  while (dirent* e = ::readdir(d)) {
    struct stat named {};
    const std::string name = e->d_name;
    if (std::regex_match(name, ours) && ::stat(("/run/netns/" + name).c_str(), &named) == 0 &&
        named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace tool
