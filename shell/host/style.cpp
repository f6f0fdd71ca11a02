#include "shell/host/style.h"

#include <string>

namespace host {
namespace {

constexpr char background[] = "#0D2A44";

}  // namespace

GRef<GtkCssProvider> style(GtkWindow* window) {
  auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  // The menu bar sits on that colour too, so its titles are drawn light; the menus that
  // drop down keep the theme's own look. The on-screen keys sit on it as well, each large
  // enough for a finger.
  std::string rule = std::string("window.lumavesta { background-color: ") + background +
                     "; } window.lumavesta menubar > item { color: rgba(255,255,255,.85); }"
                     " window.lumavesta .keys { padding: 8px; }"
                     " window.lumavesta .keys button { min-height: 52px; padding: 0; font-size: 22px;"
                     " color: #fff; background: rgba(255,255,255,.12); border: 1px solid rgba(255,255,255,.22);"
                     " border-radius: 10px; box-shadow: none; }"
                     " window.lumavesta .keys button:active, window.lumavesta .keys button.on {"
                     " background: rgba(255,255,255,.35); }"
                     // In the kiosk a finger is all there is: the menu bar, its menus' rows and the
                     // terminal's dialogs are large enough to hit.
                     " window.lumavesta.kiosk menubar { min-height: 44px; }"
                     " window.lumavesta.kiosk menubar > item { min-height: 44px; padding: 0 18px; }"
                     " window.lumavesta.kiosk popover modelbutton { min-height: 44px; padding: 0 16px; }"
                     " window.large button { min-height: 56px; min-width: 150px; font-size: 20px; }"
                     " window.large label { font-size: 18px; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1);
  gtk_widget_add_css_class(GTK_WIDGET(window), "lumavesta");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                             GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return css;
}

}  // namespace host
