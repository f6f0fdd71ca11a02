#include "shell/host/screen.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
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

}  // namespace host
