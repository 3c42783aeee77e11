// Owning handles for the GLib objects the Linux bodies use.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace korvel::platform {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A GError slot for one call: pass out() to the call, read the error after.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  ~GErrorPtr() { g_clear_error(&error_); }
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ != nullptr && error_->message != nullptr ? error_->message : "неизвестная ошибка"; }

 private:
  GError* error_ = nullptr;
};

}  // namespace korvel::platform
