/*
 * Shows a file chooser for a calling thread and blocks that thread until there is an answer.
 * run_file_dialog() packs the question and a promise into a DialogRequest and queues show() on the
 * default main context; show() builds the chooser, on_response() reads the choice, and finish()
 * fulfils the promise that wakes the caller. With no window attached, a preset answer is returned
 * instead. The chooser, g_parent and g_open belong to the user-interface thread, while the
 * attached flag and the preset answer are also read by calling threads.
 */
#include "ui/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane::ui {
namespace {

struct DialogRequest {
  FileDialogOptions options;
  std::string suggested_name;
  std::promise<Result<std::string>> done;
  GtkFileChooserNative* dialog = nullptr;
};

// Atomic because calling threads test it while the user-interface thread changes it.
std::atomic<bool> g_attached{false};
std::mutex g_answer_mu;
std::optional<std::string> g_answer;  // guarded by g_answer_mu
// Touched on the user-interface thread only.
GtkWindow* g_parent = nullptr;
std::vector<std::shared_ptr<DialogRequest>> g_open;

void finish(const std::shared_ptr<DialogRequest>& req, std::string path) {
  auto it = std::find(g_open.begin(), g_open.end(), req);
  if (it != g_open.end()) g_open.erase(it);
  if (req->dialog) {
    GtkFileChooserNative* dialog = std::exchange(req->dialog, nullptr);
    // Disconnected by the same data pointer that show() connected, so destroying the dialog cannot
    // bring another response for this request.
    g_signal_handlers_disconnect_by_data(dialog, req.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    // Destroying a native dialog does not drop the reference its creation gave us.
    g_object_unref(dialog);
  }
  req->done.set_value(std::move(path));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* raw = static_cast<DialogRequest*>(data);
  // The raw pointer is only compared until it is found in g_open; a request no longer listed has
  // already been answered.
  auto it = std::find_if(g_open.begin(), g_open.end(),
                         [raw](const auto& r) { return r.get() == raw; });
  if (it == g_open.end()) return;
  std::shared_ptr<DialogRequest> req = *it;
  std::string path;
  // Any other response, and an accepted choice without a file name, leaves the path empty, which
  // callers read as cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  finish(req, std::move(path));
}

gboolean show(gpointer data) {
  // Takes back the heap copy made by run_file_dialog(), so it is freed on every return path.
  std::unique_ptr<std::shared_ptr<DialogRequest>> holder(static_cast<std::shared_ptr<DialogRequest>*>(data));
  std::shared_ptr<DialogRequest> req = *holder;
  // The window may have been detached after the caller's own check but before this ran; the
  // request then counts as cancelled.
  if (!g_attached) {
    req->done.set_value(std::string());
    return G_SOURCE_REMOVE;
  }
  bool save = req->options.kind == FileDialogOptions::Kind::save;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      req->options.title.c_str(), g_parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!req->options.pattern.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, req->options.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, req->options.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_file_chooser_set_create_folders(chooser, req->options.create_folders);
  // The answer is a plain file path, so only local files can be offered.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!req->suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, req->suggested_name.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  req->dialog = dialog;
  g_open.push_back(req);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), req.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::string> run_file_dialog(const FileDialogOptions& options,
                                    const std::string& suggested_name) {
  if (!g_attached) {
    std::lock_guard lock(g_answer_mu);
    if (g_answer) return *g_answer;
    return fail("Выбор файла недоступен");
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    return fail("диалог выбора файла нельзя открыть из потока окна");
  }
  auto req = std::make_shared<DialogRequest>();
  req->options = options;
  req->suggested_name = suggested_name;
  auto answer = req->done.get_future();
  g_main_context_invoke(nullptr, show, new std::shared_ptr<DialogRequest>(req));
  return answer.get();
}

void answer_dialogs_with(std::optional<std::string> path) {
  std::lock_guard lock(g_answer_mu);
  g_answer = std::move(path);
}

void attach_dialogs(GtkWindow* parent) {
  g_parent = parent;
  g_attached = true;
}

void detach_dialogs() {
  g_attached = false;
  g_parent = nullptr;
  while (!g_open.empty()) finish(g_open.back(), std::string());
}

}  // namespace orvane::ui
