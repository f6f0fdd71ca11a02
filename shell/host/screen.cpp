#include "shell/host/screen.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include "core/gptr.h"

namespace host {

std::optional<GdkRectangle> workArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GListModel* monitors = gdk_display_get_monitors(display);
  if (!monitors || g_list_model_get_n_items(monitors) == 0) return std::nullopt;
  auto monitor = GRef<GdkMonitor>::adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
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

namespace {

void maximizeOnce(GdkFrameClock* clock, gpointer window) {
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(&maximizeOnce), window);
  gtk_window_maximize(GTK_WINDOW(window));
}

// The window is mapped on the compositor's side once its first frame has been committed.
void afterFirstFrame(GtkWidget* window, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&afterFirstFrame), nullptr);
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window))
    g_signal_connect(clock, "after-paint", G_CALLBACK(&maximizeOnce), window);
  else
    gtk_window_maximize(GTK_WINDOW(window));
}

}  // namespace

void maximize(GtkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    g_signal_connect(window, "map", G_CALLBACK(&afterFirstFrame), nullptr);
    return;
  }
#endif
  gtk_window_maximize(window);
}

}  // namespace host
