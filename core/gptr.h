#pragma once
// Ownership of GLib and GObject values spelled out in the type.
//   GRef<T>::adopt(p)  takes over a reference the caller owns (transfer full).
//   GRef<T>::retain(p) takes a new reference to a borrowed or floating object.
//   GPtr<T>            a unique_ptr whose deleter is the type's own free function.
// There is deliberately no constructor from a raw pointer.
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

template <typename T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* p) { return GRef(p); }
  static GRef retain(T* p) { return GRef(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr); }
  GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

template <typename T>
struct GFree;  // no deleter for a type: a compile error, not a leak
template <>
struct GFree<gchar> {
  void operator()(gchar* p) const { g_free(p); }
};
template <>
struct GFree<GError> {
  void operator()(GError* p) const { g_error_free(p); }
};
template <>
struct GFree<GBytes> {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};
template <>
struct GFree<GVariant> {
  void operator()(GVariant* p) const { g_variant_unref(p); }
};
template <>
struct GFree<GSource> {
  void operator()(GSource* p) const { g_source_unref(p); }
};
template <>
struct GFree<gchar*> {  // a NULL-terminated array of strings (GStrv)
  void operator()(gchar** p) const { g_strfreev(p); }
};
template <>
struct GFree<GMainLoop> {
  void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
};
template <>
struct GFree<GKeyFile> {
  void operator()(GKeyFile* p) const { g_key_file_unref(p); }
};
template <>
struct GFree<GIOChannel> {
  void operator()(GIOChannel* p) const { g_io_channel_unref(p); }
};

// Types of the GTK side, named here so that every deleter has its one place while the core
// stays free of GTK: the free function is found where a holder of the type is destroyed, which
// includes the type's own header (a holder destroyed without it does not compile).
typedef struct _PangoAttrList PangoAttrList;
typedef struct _WebKitUserScript WebKitUserScript;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
template <>
struct GFree<PangoAttrList> {
  template <typename P>
  void operator()(P* p) const { pango_attr_list_unref(p); }
};
template <>
struct GFree<WebKitUserScript> {
  template <typename P>
  void operator()(P* p) const { webkit_user_script_unref(p); }
};
template <>
struct GFree<WebKitScriptDialog> {
  template <typename P>
  void operator()(P* p) const { webkit_script_dialog_unref(p); }
};

template <typename T>
using GPtr = std::unique_ptr<T, GFree<T>>;
