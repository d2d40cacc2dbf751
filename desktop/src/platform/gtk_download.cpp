#include "platform/gtk_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "replace.h"

namespace platform::gtk {

namespace {

constexpr const char* kJobKey = "larkspindle-download";
constexpr const char* kSaveTitle = "Save File";

// What one download has come to; it lives as long as the download object.
struct Job {
  Downloads::Allowed allowed;
  GtkWindow* parent = nullptr;  // cleared by the toolkit when the window goes
  std::string name;             // the file's name, for messages
  std::string target;           // where the reader chose to save it
  std::string temp;             // where its bytes go until it is complete
  bool quiet = false;           // refused or cancelled: how it ends is no news
  bool failed = false;

  Job(Downloads::Allowed a, GtkWindow* p) : allowed(std::move(a)), parent(p) {
    if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
  }
  ~Job() {
    if (parent) g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    drop_temp();
  }
  void drop_temp() {
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }
};

Job* job_of(WebKitDownload* d) { return static_cast<Job*>(g_object_get_data(G_OBJECT(d), kJobKey)); }

void refuse(WebKitDownload* d, Job* job) {
  job->quiet = true;
  webkit_download_cancel(d);
}

// A message that does not hold up the window.
void tell(GtkWindow* parent, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kSaveTitle);
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
  gtk_widget_show_all(dialog);
}

void tell_failure(const Job& job, const std::string& reason) {
  tell(job.parent, "Couldn't save " + (job.name.empty() ? std::string("the download") : job.name) + ". " + reason);
}

// A name the save dialog can offer: no folders in it.
std::string offered_name(const char* suggested) {
  std::string name = suggested && *suggested ? suggested : "download";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// A new, empty file beside `target` for the bytes to go to; the error says why there is none.
std::optional<std::string> reserve(const std::filesystem::path& target, std::string& error) {
  std::string name = target.filename().string().substr(0, 200);
  std::string pattern = (target.parent_path() / ("." + name + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  ::close(fd);
  return pattern;
}

// The finished file takes the chosen name only once it is on disk, and with the access the file
// it replaces had.
bool put_in_place(const Job& job, std::string& error) {
  struct stat old{};
  bool replacing = ::lstat(job.target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  int fd = ::open(job.temp.c_str(), O_RDONLY | O_CLOEXEC);
  bool ready = fd >= 0 && (!replacing || replace::keep_access(fd, old));
  if (!ready) error = std::strerror(errno);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (!ready) return false;
  if (::rename(job.temp.c_str(), job.target.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  std::string dir = std::filesystem::path(job.target).parent_path().string();
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

void on_answer(GtkDialog* dialog, gint response, gpointer d) {
  auto* download = WEBKIT_DOWNLOAD(d);
  Job* job = job_of(download);
  gchar* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (!chosen) {
    refuse(download, job);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    return;
  }
  // Saved onto a link, the file it leads to is replaced and the link stays.
  auto target = replace::file_behind(chosen);
  job->name = std::filesystem::path(chosen).filename().string();
  g_free(chosen);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!target) {
    refuse(download, job);
    tell_failure(*job, target.error());
    return;
  }
  job->target = target->string();

  std::string error;
  auto temp = reserve(job->target, error);
  if (!temp) {
    refuse(download, job);
    tell_failure(*job, error);
    return;
  }
  job->temp = *temp;
  // The temporary file is ours; the chosen one is never written by the engine.
  webkit_download_set_allow_overwrite(download, TRUE);
  gchar* uri = g_filename_to_uri(job->temp.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

// The dialog went without an answer (its window closed, say): the download goes too.
void on_prompt_gone(gpointer d, GClosure*) {
  auto* download = WEBKIT_DOWNLOAD(d);
  if (Job* job = job_of(download); job && job->target.empty() && !job->quiet) refuse(download, job);
  g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer p) {
  auto* job = static_cast<Job*>(p);
  if (job->quiet) return TRUE;
  // A redirect may have led elsewhere.
  WebKitURIResponse* answer = webkit_download_get_response(download);
  const char* final_uri = answer ? webkit_uri_response_get_uri(answer) : nullptr;
  if (final_uri && !job->allowed(final_uri)) {
    refuse(download, job);
    return TRUE;
  }
  job->name = offered_name(suggested);

  GtkWidget* dialog = gtk_file_chooser_dialog_new(kSaveTitle, job->parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, job->name.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_answer), g_object_ref(download), on_prompt_gone,
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return TRUE;  // the destination follows the reader's answer
}

void on_failed(WebKitDownload*, GError* error, gpointer p) {
  auto* job = static_cast<Job*>(p);
  job->failed = true;
  job->drop_temp();
  bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  if (!job->quiet && !cancelled) tell_failure(*job, error ? error->message : "the download failed");
}

void on_finished(WebKitDownload*, gpointer p) {
  auto* job = static_cast<Job*>(p);
  if (job->failed || job->temp.empty()) return;
  std::string error;
  if (!put_in_place(*job, error)) {
    job->drop_temp();
    tell_failure(*job, error);
    return;
  }
  job->temp.clear();
}

}  // namespace

Downloads::Downloads(GtkWindow* parent, WebKitWebView* view, Allowed allowed)
    : parent_(parent), view_(view), allowed_(allowed ? std::move(allowed) : [](const std::string&) { return false; }) {
  context_ = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view_)));
  started_ = g_signal_connect(context_, "download-started", G_CALLBACK(on_started), this);
}

Downloads::~Downloads() {
  g_signal_handler_disconnect(context_, started_);
  g_object_unref(context_);
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self_p) {
  auto* self = static_cast<Downloads*>(self_p);
  WebKitWebView* from = webkit_download_get_web_view(download);
  if (from && from != self->view_) return;  // another window's
  auto* job = new Job(self->allowed_, self->parent_);
  g_object_set_data_full(G_OBJECT(download), kJobKey, job, [](gpointer j) { delete static_cast<Job*>(j); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  // Only what a page of this window asked for, and only what it may navigate to.
  if (!from || !uri || !job->allowed(uri)) refuse(download, job);
}

}  // namespace platform::gtk
