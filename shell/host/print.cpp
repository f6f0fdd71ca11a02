#include "shell/host/print.h"

#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/printer.h"

namespace host {
namespace {

constexpr char holdKey[] = "lumavesta-print-hold";
constexpr char title[] = "Yazdır";
constexpr char printerHeading[] = "Yazıcı";
constexpr char copiesHeading[] = "Kopya";
constexpr char noPrinterText[] = "Bu bilgisayara bağlı yazıcı yok.";
constexpr char printButton[] = "Yazdır";
constexpr char cancelButton[] = "Vazgeç";
constexpr char sentLine[] = "yazdırma: ";
constexpr char failedLine[] = "yazdırma olmadı: ";
constexpr int maxCopies = 99;

// Large enough for a finger, as the on-screen keys are.
constexpr char dialogStyle[] =
    "window.lumavesta-print { background: #fff; color: #0D2A44; }"
    " window.lumavesta-print .body { padding: 24px; }"
    " window.lumavesta-print .heading { font-size: 20px; font-weight: bold; }"
    " window.lumavesta-print button { min-height: 56px; min-width: 64px; font-size: 20px; }"
    " window.lumavesta-print button:checked { background: #0D2A44; color: #fff; }"
    " window.lumavesta-print .count { font-size: 24px; min-width: 64px; }";

std::string printerFile() { return T::dir() + "/" + printer::fileName; }

struct Found {
  std::string name;
  bool isDefault = false;
};

gboolean collect(GtkPrinter* p, gpointer data) {
  auto* all = static_cast<std::vector<Found>*>(data);
  noThrow([&] {
    // The file printer is virtual; a printer whose name no queue could have is not offered either.
    const char* name = gtk_printer_get_name(p);
    if (!gtk_printer_is_virtual(p) && name && printer::nameOk(name))
      all->push_back({name, bool(gtk_printer_is_default(p))});
  });
  return FALSE;  // go on listing
}

// The machine's printers, the default one first: waits until every print backend has listed.
std::vector<Found> printers() {
  std::vector<Found> all;
  gtk_enumerate_printers(&collect, &all, nullptr, TRUE);
  std::stable_sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.isDefault != b.isDefault ? a.isDefault : a.name < b.name;
  });
  all.erase(std::unique(all.begin(), all.end(), [](const Found& a, const Found& b) { return a.name == b.name; }),
            all.end());
  return all;
}

GtkWidget* heading(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_widget_add_css_class(l, "heading");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  return l;
}

}  // namespace

struct Printing::State {
  Hooks hooks;
  int sending = 0;  // prints sent and not yet finished or failed
  std::function<void()> whenSent;

  void sent() {
    if (--sending > 0 || !whenSent) return;
    noThrow(std::exchange(whenSent, {}));
  }
};

// One print request from its start to its end: busy(true) when it is made, busy(false) once, at
// the first of these: the print it sent finished or failed, or the engine let go of the request
// (a dialog answered with cancel). Lives as data on the engine's operation, whose own signals
// end it, so nothing of it outlives the operation or reaches a Printing that has gone.
struct Printing::Hold {
  std::weak_ptr<State> state;
  std::string printer;
  GRef<WebKitPrintOperation> keep;  // a print of ours under way keeps its operation
  bool ended = false;
  bool sent = false;  // counted in State::sending until it ends

  void end() {
    if (std::exchange(ended, true)) return;
    auto s = state.lock();
    if (!s) return;
    noThrow([&] { s->hooks.busy(false); });
    if (std::exchange(sent, false)) s->sent();
  }
  ~Hold() { end(); }

  static Hold* of(WebKitPrintOperation* op) { return static_cast<Hold*>(g_object_get_data(G_OBJECT(op), holdKey)); }
  static void onFinished(WebKitPrintOperation* op, gpointer) {
    if (Hold* h = of(op)) {
      auto keep = std::move(h->keep);  // released when this returns; the emission holds its own
      h->end();
    }
  }
  static void onFailed(WebKitPrintOperation* op, GError* error, gpointer) {
    Hold* h = of(op);
    if (!h) return;
    auto keep = std::move(h->keep);
    noThrow([&] {
      const std::string why = error && error->message ? error->message : "";
      T::log(failedLine + h->printer + " (" + why + ")");
      if (auto s = h->state.lock(); s && s->hooks.notice)
        s->hooks.notice("Yazdırılamadı: " + (h->printer.empty() ? std::string("yazıcı") : h->printer) +
                        " yazıcısına ulaşılamadı. Yazıcı açık ve bu bilgisayara bağlı mı?");
    });
    h->end();
  }
};

struct Printing::Ask {
  GPtr<GMainLoop> loop{g_main_loop_new(nullptr, FALSE)};
  GRef<GtkWindow> window;
  std::vector<std::pair<GtkToggleButton*, std::string>> printers;
  GtkLabel* count = nullptr;
  int copies = 1;
  bool print = false;
  std::vector<Connection> handlers;

  void finish(bool yes) {
    print = yes;
    if (g_main_loop_is_running(loop.get())) g_main_loop_quit(loop.get());
  }
  void step(int by) {
    copies = std::clamp(copies + by, 1, maxCopies);
    gtk_label_set_text(count, std::to_string(copies).c_str());
  }
  static void onPrint(GtkButton*, gpointer a) { static_cast<Ask*>(a)->finish(true); }
  static void onCancel(GtkButton*, gpointer a) { static_cast<Ask*>(a)->finish(false); }
  static void onMore(GtkButton*, gpointer a) { static_cast<Ask*>(a)->step(1); }
  static void onLess(GtkButton*, gpointer a) { static_cast<Ask*>(a)->step(-1); }
  static gboolean onClose(GtkWindow*, gpointer a) {
    static_cast<Ask*>(a)->finish(false);
    return TRUE;  // closed below, once the loop has returned
  }
  static gboolean onKey(GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer a) {
    if (key != GDK_KEY_Escape) return FALSE;
    static_cast<Ask*>(a)->finish(false);
    return TRUE;
  }
};

Printing::Printing(WebKitWebView* view, bool kiosk, Hooks hooks)
    : kiosk_(kiosk), state_(std::make_shared<State>(State{.hooks = std::move(hooks), .sending = 0, .whenSent = {}})) {
  print_ = Connection(view, "print", G_CALLBACK(&Printing::onPrint), this);
  if (kiosk_) {
    css_ = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css_.get(), dialogStyle, -1);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(view)),
                                               GTK_STYLE_PROVIDER(css_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

Printing::~Printing() {
  print_.reset();
  if (asking_) asking_->finish(false);
  if (css_) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GdkDisplay* display = gdk_display_get_default())
      gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(css_.get()));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

gboolean Printing::onPrint(WebKitWebView*, WebKitPrintOperation* op, gpointer p) {
  bool handled = false;
  noThrow([&] { handled = static_cast<Printing*>(p)->print(op); });
  return handled;
}

bool Printing::print(WebKitPrintOperation* op) {
  auto hold = new Hold{state_, {}, {}, false};
  g_object_set_data_full(G_OBJECT(op), holdKey, hold, [](gpointer h) { delete static_cast<Hold*>(h); });
  // Connected to the operation itself: they go with it, and reach only its own data.
  g_signal_connect(op, "finished", G_CALLBACK(&Hold::onFinished), nullptr);
  g_signal_connect(op, "failed", G_CALLBACK(&Hold::onFailed), nullptr);
  noThrow([&] { state_->hooks.busy(true); });
  // The engine's own dialog: the system's, as in any browser.
  if (!kiosk_) return false;

  int copies = 1;
  std::string queue;
  if (auto chosen = printer::chosen(T::readSmall(printerFile(), 256).value_or(""))) {
    queue = *chosen;
  } else {
    // This may return into a Printing that has gone meanwhile (the view went while the dialog
    // stood): then nothing of this is touched again.
    std::weak_ptr<State> alive = state_;
    queue = ask(copies);
    if (alive.expired()) return true;
    asking_.reset();
  }
  if (!queue.empty()) send(op, queue, copies);
  return true;  // cancelled: the page's print() returns, and the request ends with it
}

bool Printing::whenSent(std::function<void()> done) {
  if (state_->sending == 0) return false;
  state_->whenSent = std::move(done);
  return true;
}

std::string Printing::ask(int& copies) {
  auto a = std::make_shared<Ask>();
  GtkWidget* w = gtk_window_new();
  a->window = GRef<GtkWindow>::retain(GTK_WINDOW(w));
  GtkWindow* win = a->window.get();
  gtk_widget_set_name(w, dialogName);
  gtk_widget_add_css_class(w, "lumavesta-print");
  gtk_window_set_title(win, title);
  gtk_window_set_modal(win, TRUE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_default_size(win, 480, -1);
  if (GtkWindow* parent = state_->hooks.window ? state_->hooks.window() : nullptr)
    gtk_window_set_transient_for(win, parent);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_add_css_class(body, "body");
  gtk_box_append(GTK_BOX(body), heading(printerHeading));
  GtkToggleButton* first = nullptr;
  for (const auto& p : printers()) {
    GtkWidget* b = gtk_toggle_button_new_with_label(p.name.c_str());
    auto* t = GTK_TOGGLE_BUTTON(b);
    if (first)
      gtk_toggle_button_set_group(t, first);
    else
      first = t;
    a->printers.emplace_back(t, p.name);
    gtk_box_append(GTK_BOX(body), b);
  }
  if (first) gtk_toggle_button_set_active(first, TRUE);
  if (!first) gtk_box_append(GTK_BOX(body), gtk_label_new(noPrinterText));

  gtk_box_append(GTK_BOX(body), heading(copiesHeading));
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* less = gtk_button_new_with_label("−");
  GtkWidget* count = gtk_label_new("1");
  gtk_widget_add_css_class(count, "count");
  a->count = GTK_LABEL(count);
  GtkWidget* more = gtk_button_new_with_label("+");
  gtk_box_append(GTK_BOX(row), less);
  gtk_box_append(GTK_BOX(row), count);
  gtk_box_append(GTK_BOX(row), more);
  gtk_box_append(GTK_BOX(body), row);

  GtkWidget* answers = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_set_homogeneous(GTK_BOX(answers), TRUE);
  gtk_widget_set_margin_top(answers, 12);
  GtkWidget* cancel = gtk_button_new_with_label(cancelButton);
  GtkWidget* print = gtk_button_new_with_label(printButton);
  gtk_widget_add_css_class(print, "suggested-action");
  gtk_widget_set_sensitive(print, first != nullptr);
  gtk_box_append(GTK_BOX(answers), cancel);
  gtk_box_append(GTK_BOX(answers), print);
  gtk_box_append(GTK_BOX(body), answers);
  gtk_window_set_child(win, body);

  Ask* raw = a.get();
  a->handlers.emplace_back(print, "clicked", G_CALLBACK(&Ask::onPrint), raw);
  a->handlers.emplace_back(cancel, "clicked", G_CALLBACK(&Ask::onCancel), raw);
  a->handlers.emplace_back(more, "clicked", G_CALLBACK(&Ask::onMore), raw);
  a->handlers.emplace_back(less, "clicked", G_CALLBACK(&Ask::onLess), raw);
  a->handlers.emplace_back(win, "close-request", G_CALLBACK(&Ask::onClose), raw);
  GtkEventController* keys = gtk_event_controller_key_new();
  a->handlers.emplace_back(keys, "key-pressed", G_CALLBACK(&Ask::onKey), raw);
  gtk_widget_add_controller(w, keys);  // the window owns it

  // The page waits in its print() until this is answered, as it does for the engine's dialog.
  asking_ = a;
  gtk_window_present(win);
  g_main_loop_run(a->loop.get());
  a->handlers.clear();
  gtk_window_destroy(win);

  std::string chosen;
  if (a->print)
    for (auto& [button, name] : a->printers)
      if (gtk_toggle_button_get_active(button)) chosen = name;
  copies = a->copies;
  return chosen;  // `this` may have gone: nothing of it is touched here
}

void Printing::send(WebKitPrintOperation* op, const std::string& printer, int copies) {
  auto settings = GRef<GtkPrintSettings>::adopt(gtk_print_settings_new());
  gtk_print_settings_set_printer(settings.get(), printer.c_str());
  gtk_print_settings_set_n_copies(settings.get(), copies);
  webkit_print_operation_set_print_settings(op, settings.get());
  if (Hold* h = Hold::of(op)) {
    h->printer = printer;
    h->keep = GRef<WebKitPrintOperation>::retain(op);
    if (!h->sent) {
      h->sent = true;
      ++state_->sending;
    }
  }
  T::log(sentLine + printer + ", " + std::to_string(copies) + " kopya");
  webkit_print_operation_print(op);
}

}  // namespace host
