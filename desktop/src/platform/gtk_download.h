#pragma once
// Downloads in the GTK back end's web view. `allowed` decides by address, as for a navigation,
// whether a download may be saved at all; an allowed one goes where the reader says in the save
// dialog (an existing file is replaced only after the dialog's own confirmation). The bytes go
// to a temporary file beside the chosen one, renamed over it once complete, so a download that
// fails or is cancelled leaves the file that was there untouched; a failure is told in a
// message. A chosen symbolic link stays: the file it leads to is the one replaced, and a
// replaced file keeps its access.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace platform::gtk {

class Downloads {
 public:
  using Allowed = std::function<bool(const std::string& url)>;

  Downloads(GtkWindow* parent, WebKitWebView* view, Allowed allowed);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

 private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

  GtkWindow* parent_;
  WebKitWebView* view_;  // compared only: the engine names the view a download came from
  WebKitWebContext* context_ = nullptr;
  Allowed allowed_;
  gulong started_ = 0;
};

}  // namespace platform::gtk
