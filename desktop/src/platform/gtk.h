#pragma once
// The GTK back end's native objects, for tests that drive the window as a reader would.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/platform.h"

namespace platform::gtk {

GtkWindow* native_window(Window& w);
WebKitWebView* native_view(Window& w);

}  // namespace platform::gtk
