#pragma once
// A worker's name as the process's threads are listed (ps -L, /proc/PID/task/*/comm), so that a
// profile or a stuck terminal shows whose thread is whose. At most 15 bytes.
#include <pthread.h>

namespace T {

inline void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace T
