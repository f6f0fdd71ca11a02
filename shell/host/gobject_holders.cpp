/*
 * Connects a GLib signal on construction and hands the handler id on by move, so one holder at a
 * time disconnects it.
 */
#include "shell/host/gobject_holders.h"

#include <utility>

namespace host {

Connection::Connection(gpointer instance, const char* signal, GCallback callback, gpointer data)
    : instance_(GRef<GObject>::retain(G_OBJECT(instance))), id_(g_signal_connect(instance, signal, callback, data)) {}

// The zeroed id keeps o's destructor from disconnecting the moved handler.
Connection::Connection(Connection&& o) noexcept : instance_(std::move(o.instance_)), id_(std::exchange(o.id_, 0)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Disconnect the old handler while its id is still known.
    reset();
    instance_ = std::move(o.instance_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Connection::reset() {
  if (id_ && instance_) g_signal_handler_disconnect(instance_.get(), id_);
  // Makes a second reset do nothing.
  id_ = 0;
  instance_ = GRef<GObject>();
}

}  // namespace host
