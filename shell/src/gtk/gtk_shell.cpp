#include "gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "automation.h"
#include "bridge_script.h"

namespace norvo {

using json = nlohmann::json;

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  gulong permission_handler = 0;
};

namespace {

void test_line(const json& line) {
  std::cout << "@@norvo " << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

std::string bridge_source(const std::string& key) {
  std::string source = kBridgeScript;
  const std::string marker = "@NORVO_BRIDGE_KEY@";
  source.replace(source.find(marker), marker.size(), key);
  return source;
}

std::string js_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// Answers are made in a context of the shell's own: the message's context may be gone by the
// time the program answers.
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// A call's answer back into the page, held until the program answers it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool done = false;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!done) webkit_script_message_reply_return_error_message(reply, "the call was dropped");
    webkit_script_message_reply_unref(reply);
  }
};

Reply make_reply(WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, reply_context());
  return Reply{
      [pending](const std::string& answer) {
        if (pending->done) return;
        pending->done = true;
        JSCValue* value = jsc_value_new_string(pending->context, answer.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      },
      [pending](const std::string& message) {
        if (pending->done) return;
        pending->done = true;
        webkit_script_message_reply_return_error_message(pending->reply, message.c_str());
      },
  };
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

}  // namespace

GtkShell::GtkShell(Program& program, bool test_hook) : program_(program), test_hook_(test_hook) {
  program_.set_asset_origin(kAssetOrigin);
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, &GtkShell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure, CORS-enabled scheme: the page gets a secure context, its module preloads and fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  trust_test_certificate();
  if (test_hook_) start_test_hook();
}

GtkShell::~GtkShell() {
  for (auto& [label, w] : windows_) {
    if (w->content != nullptr) g_object_unref(w->content);
  }
}

// Test runs only: the run command's and the tests' loopback service speaks TLS with a certificate
// made at its start. Named in this setting, that certificate is trusted for loopback hosts alone;
// every other certificate is checked as always.
void GtkShell::trust_test_certificate() {
  const std::string file = read_env_text(kTestCertificateSetting).value_or("");
  if (file.empty()) return;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) certificate = g_tls_certificate_new_from_file(file.c_str(), &error);
  if (certificate == nullptr) {
    std::fprintf(stderr, "%s: %s\n", kTestCertificateSetting, error != nullptr ? error->message : "no certificate");
    return;
  }
  for (const char* host : {"127.0.0.1", "localhost"}) {
    webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate, host);
  }
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Only the page's own host: anything else of the scheme is no file of ours.
  if (origin_of(uri) != kAssetOrigin) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->program_.context().files, path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page's files are damaged");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::vector<uint8_t>(std::move(served->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "norvo-bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The type also as a header, so the page's fetches read it (streaming WebAssembly needs it).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool GtkShell::create_windows() {
  for (const auto& config : program_.context().windows) {
    if (!config.create) continue;
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = config.label;
    w->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->gtk), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->gtk), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->gtk), nullptr, &hints, GDK_HINT_MIN_SIZE);
    const auto& icon = program_.context().icon_rgba;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->gtk), pixbuf);
    g_object_unref(pixbuf);

    // The window's own colour until the page paints.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", config.background.r,
                  config.background.g, config.background.b, config.background.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->gtk), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    w->content = webkit_user_content_manager_new();
    g_signal_connect(w->content, "script-message-with-reply-received::norvo", G_CALLBACK(&GtkShell::on_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "norvo", nullptr);
    // The bridge goes only into the page's own documents, and only into the top frame.
    const std::string allow = std::string(kAssetOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_source(program_.bridge_key()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);

    // Sound may start without a gesture, as in any native program.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           w->content, "website-policies", policies, nullptr));
    g_object_unref(policies);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (test_hook_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    const GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                             config.background.a / 255.0};
    webkit_web_view_set_background_color(w->view, &background);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load), w.get());

    gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
    // The program adds no exit logic of its own: the loop ends with its last window.
    g_signal_connect(w->gtk, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    webkit_web_view_load_uri(w->view, (std::string(kAssetOrigin) + "/" + config.url).c_str());
    gtk_widget_show_all(w->gtk);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    windows_.emplace(config.label, std::move(w));
  }
  return true;
}

void GtkShell::on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: whatever the old one listened for or opened goes with it.
    w->shell->program_.page_gone(w->label);
  }
  if (w->shell->test_hook_ && event == WEBKIT_LOAD_FINISHED) {
    test_line({{"t", "load"}, {"window", w->label}, {"uri", webkit_web_view_get_uri(view)}});
  }
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  PageCall call;
  call.window = w->label;
  const char* uri = webkit_web_view_get_uri(w->view);
  call.origin = uri != nullptr ? origin_of(uri) : "";
  call.reply = make_reply(reply);
  if (!jsc_value_is_object(value)) {
    call.reply.reject("refused: not a call");
    return TRUE;
  }
  call.key = string_property(value, "k");
  call.command = string_property(value, "c");
  JSCValue* body = jsc_value_object_get_property(value, "b");
  if (body != nullptr && jsc_value_is_string(body)) {
    char* text = jsc_value_to_string(body);
    gsize length = 0;
    guchar* bytes = g_base64_decode(text, &length);
    call.raw = true;
    call.body.assign(bytes, bytes + length);
    g_free(bytes);
    g_free(text);
  } else {
    call.args_json = string_property(value, "a");
    if (call.args_json.empty()) call.args_json = "{}";
  }
  if (body != nullptr) g_object_unref(body);
  w->shell->program_.page_call(std::move(call));
  return TRUE;  // answered through the reply, now or later
}

bool GtkShell::run_in_page(Window& w, const std::string& script) {
  const char* uri = webkit_web_view_get_uri(w.view);
  // Nothing of the program goes into a document of another origin.
  if (uri == nullptr || origin_of(uri) != kAssetOrigin) return false;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return true;
}

bool GtkShell::deliver_event(std::string_view window, uint64_t handler, const std::string& event,
                             const std::string& payload_json) {
  const auto found = windows_.find(window);
  if (found == windows_.end()) return false;
  return run_in_page(*found->second, "window.__NORVO_OS_REMOTE_CONTROL_BRIDGE__deliver.event(" +
                                         js_text(program_.bridge_key()) + "," + std::to_string(handler) + "," +
                                         js_text(event) + "," + js_text(payload_json) + ")");
}

void GtkShell::post_to_channel(std::string_view window, uint64_t channel, std::vector<uint8_t> message) {
  const auto found = windows_.find(window);
  if (found == windows_.end()) return;
  gchar* base64 = g_base64_encode(message.data(), message.size());
  run_in_page(*found->second, "window.__NORVO_OS_REMOTE_CONTROL_BRIDGE__deliver.channel(" +
                                  js_text(program_.bridge_key()) + "," + std::to_string(channel) + ",\"" + base64 +
                                  "\")");
  g_free(base64);
}

bool GtkShell::has_window(std::string_view label) { return windows_.find(label) != windows_.end(); }

bool GtkShell::focus_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  // The focus only: not shown, restored or raised.
  GdkWindow* gdk = gtk_widget_get_window(found->second->gtk);
  if (gdk != nullptr) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(found->second->view));
  if (test_hook_) test_line({{"t", "focus"}, {"window", std::string(label)}});
  return true;
}

bool GtkShell::install_permission_handler(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  Window& w = *found->second;
  if (w.permission_handler == 0) {
    w.permission_handler = g_signal_connect(w.view, "permission-request", G_CALLBACK(&GtkShell::on_permission), this);
  }
  return true;
}

gboolean GtkShell::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  PermissionKind kind = PermissionKind::Other;
  const char* word = "other";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && !video) kind = PermissionKind::Microphone, word = "microphone";
    else if (video) kind = PermissionKind::Camera, word = "camera";
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Notifications, word = "notifications";
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Geolocation, word = "geolocation";
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Clipboard, word = "clipboard";
  }
  const char* uri = webkit_web_view_get_uri(view);
  const PermissionAnswer answer = permission_decision(kind, uri != nullptr ? uri : "", self->program_.asset_origin());
  if (self->test_hook_) {
    test_line({{"t", "permission"}, {"kind", word}, {"answer", answer == PermissionAnswer::Allow ? "allow" : "default"}});
  }
  if (answer == PermissionAnswer::Allow) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // the web view's own handling
}

void GtkShell::read_clipboard_text(Reply reply) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Reply> r(static_cast<Reply*>(data));
        r->resolve(json(text != nullptr ? text : "").dump(-1, ' ', false, json::error_handler_t::replace));
      },
      new Reply(std::move(reply)));
}

void GtkShell::write_clipboard_text(const std::string& text, Reply reply) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  reply.resolve("null");
}

// Test runs only: one JSON request a line on standard input, answered on standard output. It
// drives the page as a person would and reads the window; it grants the page nothing.
void GtkShell::start_test_hook() {
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        do {
          gchar* line = nullptr;
          gsize length = 0;
          const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
          if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
          if (line == nullptr) break;
          try {
            self->test_request(json::parse(line));
          } catch (const json::exception&) {
          }
          g_free(line);
        } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
        return G_SOURCE_CONTINUE;
      },
      this);
}

void GtkShell::test_request(const nlohmann::json& request) {
  const auto id = request.value("id", 0);
  const std::string op = request.value("op", "eval");
  const auto found = windows_.find(request.value("window", "main"));
  if (found == windows_.end()) {
    test_line({{"id", id}, {"error", "no such window"}});
    return;
  }
  Window& w = *found->second;
  if (op == "size") {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.gtk), &width, &height);
    GtkAllocation view{};
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &view);
    test_line({{"id", id},
               {"value", {{"width", width}, {"height", height}, {"viewWidth", view.width}, {"viewHeight", view.height}}}});
    return;
  }
  if (op == "background") {
    GdkRGBA c{};
    webkit_web_view_get_background_color(w.view, &c);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X", static_cast<unsigned>(c.red * 255 + 0.5),
                  static_cast<unsigned>(c.green * 255 + 0.5), static_cast<unsigned>(c.blue * 255 + 0.5));
    test_line({{"id", id}, {"value", {{"view", hex}, {"alpha", c.alpha}}}});
    return;
  }
  if (op == "resize") {
    gtk_window_resize(GTK_WINDOW(w.gtk), request.value("width", 100), request.value("height", 100));
    test_line({{"id", id}, {"value", nullptr}});
    return;
  }
  const std::string body = request.value("js", "");
  webkit_web_view_call_async_javascript_function(
      w.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<json> id(static_cast<json*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          test_line({{"id", *id}, {"error", error != nullptr ? error->message : "failed"}});
          if (error != nullptr) g_error_free(error);
          return;
        }
        json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) {
            try {
              out = json::parse(text);
            } catch (const json::exception&) {
            }
            g_free(text);
          }
        }
        g_object_unref(value);
        test_line({{"id", *id}, {"value", out}});
      },
      new json(id));
}

}  // namespace norvo
