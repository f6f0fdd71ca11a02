#include "shell/host/screen.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include "core/gptr.h"

namespace host {
namespace {

// The display's first monitor, or null.
GRef<GdkMonitor> firstMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  GListModel* monitors = display ? gdk_display_get_monitors(display) : nullptr;
  if (!monitors || g_list_model_get_n_items(monitors) == 0) return GRef<GdkMonitor>();
  return GRef<GdkMonitor>::adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
}

}  // namespace

std::optional<GdkRectangle> workArea() {
  auto monitor = firstMonitor();
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor.get(), &area);
#ifdef GDK_WINDOWING_X11
  // Only X11 tells the work area; elsewhere maximizing leaves the panels free anyway.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (GDK_IS_X11_MONITOR(monitor.get())) gdk_x11_monitor_get_workarea(monitor.get(), &area);
  G_GNUC_END_IGNORE_DEPRECATIONS
#endif
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

Maximizer::Maximizer(GtkWindow* window) : window_(window) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    map_ = Connection(window, "map", G_CALLBACK(&Maximizer::onMap), this);
    return;
  }
#endif
  gtk_window_maximize(window);
}

// The window is mapped on the compositor's side once its first frame has been committed.
void Maximizer::onMap(GtkWidget* window, gpointer p) {
  auto* self = static_cast<Maximizer*>(p);
  self->map_.reset();
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window))
    self->painted_ = Connection(clock, "after-paint", G_CALLBACK(&Maximizer::onPainted), self);
  else
    gtk_window_maximize(self->window_);
}

void Maximizer::onPainted(GdkFrameClock*, gpointer p) {
  auto* self = static_cast<Maximizer*>(p);
  self->painted_.reset();
  gtk_window_maximize(self->window_);
}

namespace {

gboolean keepOpen(GtkWindow*, gpointer) { return TRUE; }

}  // namespace

Connection fillOutput(GtkWindow* window) {
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_deletable(window, FALSE);
  // Without a configured size (a compositor that ignores the request) it still covers the output.
  GdkRectangle whole{};
  if (auto monitor = firstMonitor()) gdk_monitor_get_geometry(monitor.get(), &whole);
  if (whole.width > 0 && whole.height > 0) gtk_window_set_default_size(window, whole.width, whole.height);
  gtk_window_fullscreen(window);
  return Connection(window, "close-request", G_CALLBACK(&keepOpen), nullptr);
}

}  // namespace host
