/*
 * Shows the compiled-in pages in a GTK window and connects their script calls to the program's
 * bindings. Pages load through a custom URI scheme; a page's message is parsed, run on a call
 * thread and answered through the main context. Navigation is confined to the pages, and web links
 * the user follows go to the browser. GTK and WebKit callbacks carry a plain pointer to the window
 * object, so shutdown finishes running calls before that object goes away. When asked to, a timer
 * also records the page's text and picture for the smoke test.
 */
#include "ui/window_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "ui/call_threads.h"
#include "ui/dialogs.h"
#include "ui/external.h"
#include "ui/page_content.h"

namespace orvane::ui {
namespace {

constexpr const char* kScheme = "orvane";
constexpr std::string_view kOrigin = "orvane://app";
// The one message handler the pages post their calls to.
constexpr const char* kHandler = "orvane";

// What the smoke test reads once the page has rendered its first state, and
// again whenever it changes.
constexpr const char* kSmokeScript =
    "document.documentElement.dataset.state === 'ready' ? document.body.innerText : ''";

bool is_page_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.substr(kOrigin.size()).starts_with("/");
}

// Lives on the stack of run_window(), while callbacks and call threads hold plain pointers to it,
// so whatever can still call back must be removed or finished in shut_down().
class Window {
 public:
  // The options are kept by reference and must stay alive until run() returns.
  explicit Window(const HostOptions& options)
      : options_(options), smoke_out_(options.config.smoke_out) {
    auto [ctx, cancel] = Context::background().with_cancel();
    ctx_ = ctx;
    cancel_.emplace(cancel);
  }

  Result<void> run() {
    if (!gtk_init_check(nullptr, nullptr)) {
      return fail("не удалось открыть окно: дисплей недоступен");
    }
    g_set_application_name(options_.name.c_str());

    // The scheme and the message handler are set up before show_main_window() creates the view,
    // because the view starts loading its page as soon as it is made.
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, kScheme, &Window::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Secure, so the pages get what https pages get (localStorage, modules);
    // CORS-enabled, so module scripts load from the scheme at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                           nullptr);
    // The part after "::" must equal kHandler, otherwise messages arrive under a name nobody is
    // connected to.
    g_signal_connect(content_, "script-message-with-reply-received::orvane",
                     G_CALLBACK(&Window::on_message), this);

    watch_stop_signals();

    show_main_window();
    if (options_.instance) {
      // The instance calls this on its listener thread, so the work goes through the main context,
      // which the user-interface thread owns while gtk_main() runs.
      options_.instance->on_show([this] {
        g_main_context_invoke(
            nullptr,
            [](gpointer self) -> gboolean {
              static_cast<Window*>(self)->show_main_window();
              return G_SOURCE_REMOVE;
            },
            this);
      });
    }
    if (!smoke_out_.empty()) smoke_source_ = g_timeout_add(200, &Window::poll_smoke, this);

    // Returns after gtk_main_quit(), called either when the window is destroyed or when a stop
    // signal arrives.
    gtk_main();

    shut_down();
    return ok();
  }

 private:
  // A stop signal closes the window in order, as when the user closes it.
  void watch_stop_signals() {
    if (stop_signal_fd() < 0) return;
    signal_source_ = g_unix_fd_add(
        stop_signal_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  void shut_down() {
    // From here on show requests do nothing, so one already queued cannot create a new window
    // during the teardown.
    closing_ = true;
    if (options_.instance) options_.instance->on_show(nullptr);
    if (smoke_source_) g_source_remove(std::exchange(smoke_source_, 0));
    // A look at the page still under way answers to this object: let it
    // finish while the view still exists (briefly: a hung view is let go).
    for (int i = 0; smoke_pending_ && web_view_ && i < 200; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (smoke_pending_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (signal_source_) g_source_remove(std::exchange(signal_source_, 0));
    detach_dialogs();
    (*cancel_)();
    // Calls still running answer through the main context; keep turning it
    // until they are done, so none waits for a loop that no longer runs.
    while (calls_.running() > 0) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A call can queue its answer just before the count reaches zero; this last turn delivers it,
    // which also drops the references it holds.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (window_) {
      // Without this, destroying the window would run on_destroy(), which calls gtk_main_quit()
      // for a loop that has already ended. If the user closed the window, window_ is null and
      // nothing is left to destroy.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      window_ = nullptr;
      web_view_ = nullptr;
    }
    g_clear_object(&content_);
    g_clear_object(&web_context_);
  }

  // Serves both the first showing and later requests: an existing window is restored if minimised
  // and brought forward, and a new one is made only when there is none.
  void show_main_window() {
    if (closing_) return;
    if (!window_) create_window();
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    if (web_view_) gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  }

  void create_window() {
    const WindowOptions& o = options_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, o.name.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
    GdkGeometry geometry{};
    geometry.min_width = o.min_width;
    geometry.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), o.resizable);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);

    // Both properties can be set only at construction, hence g_object_new(). Without them the view
    // would know neither the scheme nor the message handler.
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", content_, nullptr));
    // Connected before the load below, so the first navigation passes through the same check as
    // later ones.
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    std::string uri = std::string(kOrigin) + o.page;
    webkit_web_view_load_uri(web_view_, uri.c_str());
    gtk_widget_show_all(window_);
    attach_dialogs(GTK_WINDOW(window_));
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // GTK is taking the widgets down, so the pointers are cleared at once; later callbacks and
    // shut_down() test them before use.
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    attach_dialogs(nullptr);
    // The only window is the last one: closing it ends the program.
    gtk_main_quit();
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const PageFile* file = nullptr;
    // A URI outside the origin and a path with no page end the same way, as a not-found error, so
    // each request is finished on either path.
    if (is_page_uri(uri)) {
      file = find_page(webkit_uri_scheme_request_get_path(request), self->options_.window.page);
    }
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "страница не найдена");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are compiled into the program and live as long as it does.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
    std::string type(media_type(file->path));
    // The content type is passed without parameters: "text/html; charset=utf-8" becomes
    // "text/html". With no semicolon, find() returns npos and the whole string stays.
    type = type.substr(0, type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // An answer travelling from a call thread back to the user-interface thread.
  struct Answer {
    // The reply and the script context each carry a reference of their own, taken in on_message()
    // and released in deliver().
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool ok;
    std::string text;  // the result as JSON, or the error's message
  };

  // Takes ownership of the Answer and settles the page's call exactly once, with a value or with
  // an error message.
  static gboolean deliver(gpointer data) {
    std::unique_ptr<Answer> a(static_cast<Answer*>(data));
    if (a->ok) {
      JSCValue* value = jsc_value_new_from_json(a->js, a->text.c_str());
      if (value) {
        webkit_script_message_reply_return_value(a->reply, value);
        g_object_unref(value);
      } else {
        // Text that yields no value still gets an error reply; otherwise the page would wait for
        // an answer that never comes.
        webkit_script_message_reply_return_error_message(a->reply, "некорректный ответ операции");
      }
    } else {
      webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
    }
    webkit_script_message_reply_unref(a->reply);
    g_object_unref(a->js);
    return G_SOURCE_REMOVE;
  }

  // Expects an object such as {"type":"A","method":"b","args":[1]}. Without a string type and a
  // string method the call is refused here and no thread is started. Returning TRUE tells WebKit
  // that the reply is handled, now or later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    char* raw = jsc_value_to_json(value, 0);
    auto message = raw ? json::parse(raw) : fail("пустое сообщение страницы");
    g_free(raw);
    const std::string* type = message ? message->get("type").if_string() : nullptr;
    const std::string* method = message ? message->get("method").if_string() : nullptr;
    if (!type || !method) {
      webkit_script_message_reply_return_error_message(reply, "некорректный вызов операции");
      return TRUE;
    }
    // The signal's arguments are only borrowed for the length of this handler, and the answer
    // comes after it, so both objects are referenced. The answer starts as a failure, which the
    // path without a thread relies on.
    auto* answer = new Answer{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), false, {}};
    json::Value args = message->get("args");
    // type and method point into the local message, so the strings themselves are copied into the
    // closure.
    bool started = self->calls_.spawn(
        [self, answer, type = *type, method = *method, args = std::move(args)] {
          auto result = self->options_.bindings->call(self->ctx_, type, method, args);
          answer->ok = result.has_value();
          answer->text = result ? json::write(*result) : result.error().message();
          // Hands the answer over: deliver() deletes it, so the call thread must not touch it
          // afterwards.
          g_main_context_invoke(nullptr, &Window::deliver, answer);
        });
    // No thread will answer in this case, so the error is delivered directly, which also frees the
    // answer.
    if (!started) {
      answer->text = "не удалось начать операцию";
      deliver(answer);
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A page opens only in the existing view. A request for a new window is ignored even for a
    // page address, since only http and https addresses go on to the browser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Anything else leaves the pages. A web address the user chose opens in
    // their browser; one a script chose on its own goes nowhere.
    webkit_policy_decision_ignore(decision);
    if ((uri.starts_with("https://") || uri.starts_with("http://")) &&
        webkit_navigation_action_is_user_gesture(action)) {
      if (auto opened = open_in_browser(uri); !opened) {
        log::warning(opened.error().message());
      }
    }
    return TRUE;
  }

  static gboolean poll_smoke(gpointer data) {
    auto* self = static_cast<Window*>(data);
    // One look at a time: the flag stays set through the script and the snapshot, so a slow page
    // makes ticks pass without piling up requests.
    if (self->web_view_ && !self->smoke_pending_) {
      self->smoke_pending_ = true;
      webkit_web_view_evaluate_javascript(self->web_view_, kSmokeScript, -1, nullptr, nullptr,
                                          nullptr, &Window::on_smoke_result, self);
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_smoke_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    std::string text;
    // A failed evaluation gives no value and a page that is not ready gives an empty string; both
    // leave the text empty, and a later tick tries again.
    if (value && jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      if (raw) text = raw;
      g_free(raw);
    }
    if (value) g_object_unref(value);
    // No snapshot follows on this path, so the flag is cleared here; otherwise on_smoke_snapshot()
    // clears it.
    if (text.empty() || text == self->smoke_text_ || !self->web_view_ || self->closing_) {
      self->smoke_pending_ = false;
      return;
    }
    self->smoke_text_ = text;
    // The picture first, the text after it: whoever reads a text finds a
    // picture at least as new beside it.
    webkit_web_view_get_snapshot(self->web_view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &Window::on_smoke_snapshot,
                                 self);
  }

  static void on_smoke_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->smoke_pending_ = false;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (surface) {
      // For "out.txt" the picture is written to "out.txt.png.part" and then renamed to
      // "out.txt.png", so a reader never opens a half-written image.
      const std::string picture = self->smoke_out_ + ".png";
      const std::string partial = picture + ".part";
      if (cairo_surface_write_to_png(surface, partial.c_str()) != CAIRO_STATUS_SUCCESS ||
          std::rename(partial.c_str(), picture.c_str()) != 0) {
        log::warning(textf("не удалось сохранить снимок окна в %s", picture));
      }
      cairo_surface_destroy(surface);
    }
    // The text is written even when the picture failed. It is still the text this snapshot was
    // taken for, because the pending flag kept newer looks from replacing it.
    if (auto w = files::write_atomic(self->smoke_out_, self->smoke_text_); !w) {
      log::warning(w.error().message());
    }
  }

  const HostOptions& options_;
  std::string smoke_out_;
  // The text last written to smoke_out_; a look at the page is under way.
  std::string smoke_text_;
  bool smoke_pending_ = false;
  bool closing_ = false;
  guint smoke_source_ = 0;
  guint signal_source_ = 0;
  Context ctx_ = Context::background();
  std::optional<Canceller> cancel_;
  CallThreads calls_;
  // These two hold references that shut_down() releases; the widget pointers below are null
  // whenever no window exists.
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
};

}  // namespace

Result<void> run_window(const HostOptions& options) {
  Window window(options);
  return window.run();
}

}  // namespace orvane::ui
