#include "gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include <utility>

#include "automation.h"
#include "bridge_script.h"

namespace norvo {

using json = nlohmann::json;

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* gtk = nullptr;
  WebKitWebView* view = nullptr;
  GObjectOwned<WebKitUserContentManager> content;
  gulong permission_handler = 0;
  // The origin of the document the window shows now: set when a load commits, not when it starts
  // (the view's address changes as soon as a navigation begins, while the old document still runs).
  std::string committed_origin;
  // Whether WebKit's own query for the latest microphone request named the program's origin.
  bool microphone_query_own = false;
  guint tooltip_timer = 0;
};

namespace {

#ifdef NORVO_SHELL_TEST_HOOK
void test_line(const json& line) {
  std::cout << "@@norvo " << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}
#else
// The program that is installed has no test driver: nothing is written, nothing is read.
void test_line(const json&) {}
#endif

std::string bridge_source(const std::string& key) {
  std::string source = kBridgeScript;
  const std::string marker = "@NORVO_BRIDGE_KEY@";
  source.replace(source.find(marker), marker.size(), key);
  return source;
}

std::string js_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// A call's answer back into the page, held until the program answers it. The answer is made in
// the context of the message it answers, which it keeps alive until then: a value of another
// virtual machine must never cross into this one.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool done = false;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!done) webkit_script_message_reply_return_error_message(reply, "the call was dropped");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  return Reply{
      [pending](const std::string& answer) {
        if (pending->done) return;
        pending->done = true;
        g_autoptr(JSCValue) value = jsc_value_new_string(pending->context, answer.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
      },
      [pending](const std::string& message) {
        if (pending->done) return;
        pending->done = true;
        webkit_script_message_reply_return_error_message(pending->reply, message.c_str());
      },
  };
}

std::string string_property(JSCValue* object, const char* name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
  if (v == nullptr || !jsc_value_is_string(v)) return "";
  g_autofree char* s = jsc_value_to_string(v);
  return s;
}

// Where a navigation may lead: the program's own origin only. A frame's about:blank or srcdoc
// document takes its creator's origin, and no creator of another origin can exist in the view.
bool navigation_allowed(std::string_view target) {
  return origin_of(target) == kAssetOrigin || target == "about:blank" || target == "about:srcdoc";
}

void refuse_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
}

// Whether one of the program's tooltips is on screen (GTK shows them in a popup of its own).
bool tooltip_shown() {
  bool shown = false;
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();  // the windows stay GTK's
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    shown = shown || (gtk_widget_get_mapped(top) && std::string_view(G_OBJECT_TYPE_NAME(top)) == "GtkTooltipWindow");
  }
  return shown;
}

// The web view reads the element under the pointer, and so its tooltip, only when the pointer
// moves; the page can take that element away (a session that ends takes its toolbar) while the
// pointer rests, and the tooltip would stay. While one is shown, the pointer's place is handed to
// the view again now and then, as a motion to the same point.
constexpr guint kTooltipRecheckMs = 400;

gboolean recheck_tooltip(gpointer data) {
  auto* view = static_cast<GtkWidget*>(data);
  GdkWindow* window = gtk_widget_get_window(view);
  if (window == nullptr || !tooltip_shown()) return G_SOURCE_CONTINUE;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  double x = 0, y = 0, root_x = 0, root_y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  g_autoptr(GdkEvent) motion = gdk_event_new(GDK_MOTION_NOTIFY);  // it lets go of the window too
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = root_x;
  motion->motion.y_root = root_y;
  motion->motion.state = mask;
  gdk_event_set_device(motion, pointer);
  gtk_widget_event(view, motion);
  return G_SOURCE_CONTINUE;
}

#ifdef NORVO_SHELL_TEST_HOOK
bool test_hook_requested() { return read_env_text("NORVO_SHELL_TEST_HOOK").value_or("") == "1"; }
#else
bool test_hook_requested() { return false; }
#endif

}  // namespace

GtkShell::GtkShell(Program& program) : program_(program), test_hook_(test_hook_requested()) {
  program_.set_asset_origin(kAssetOrigin);
  web_context_.reset(webkit_web_context_new());
  // The web process parses everything remote: it runs in a sandbox of its own namespaces, with
  // no more of the file system than WebKit grants it. The page's files come over the custom
  // scheme from this process, so the sandbox needs no path of ours.
  webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
  webkit_web_context_register_uri_scheme(web_context_.get(), kAssetScheme, &GtkShell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  // A secure, CORS-enabled scheme: the page gets a secure context, its module preloads and fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  trust_test_certificate();
  if (test_hook_) start_test_hook();
}

GtkShell::~GtkShell() = default;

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
    webkit_web_context_allow_tls_certificate_for_host(web_context_.get(), certificate, host);
  }
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Only the page's own host: anything else of the scheme is no file of ours.
  if (origin_of(uri) != kAssetOrigin) {
    refuse_request(request, G_IO_ERROR_NOT_FOUND, "no such origin");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->program_.context().files, path != nullptr ? path : "");
  if (!served) {
    refuse_request(request, G_IO_ERROR_FAILED, "the page's files are damaged");
    return;
  }
  // The stream owns the bytes: they go when WebKit lets go of it.
  auto* bytes = new std::vector<uint8_t>(std::move(served->bytes));
  g_autoptr(GBytes) owned = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, bytes);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(owned);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(owned)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The type also as a header, so the page's fetches read it (streaming WebAssembly needs it).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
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
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                           32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->gtk), pixbuf);

    // The window's own colour until the page paints.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", config.background.r,
                  config.background.g, config.background.b, config.background.a / 255.0);
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->gtk), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    w->content.reset(webkit_user_content_manager_new());
    g_signal_connect(w->content.get(), "script-message-with-reply-received::norvo", G_CALLBACK(&GtkShell::on_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), "norvo", nullptr);
    // The bridge goes only into the page's own documents, and only into the top frame.
    const std::string allow = std::string(kAssetOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(bridge_source(program_.bridge_key()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), script);

    // Sound may start without a gesture, as in any native program.
    g_autoptr(WebKitWebsitePolicies) policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                           w->content.get(), "website-policies", policies, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A page kept in the back/forward cache would come back without its listeners and carriers,
    // which go when another document commits; going back loads it afresh instead.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (test_hook_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    const GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                             config.background.a / 255.0};
    webkit_web_view_set_background_color(w->view, &background);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
    g_signal_connect(w->view, "query-permission-state", G_CALLBACK(&GtkShell::on_query_permission), w.get());

    gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
    w->tooltip_timer = g_timeout_add(kTooltipRecheckMs, &recheck_tooltip, w->view);
    g_signal_connect(w->view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* window = static_cast<Window*>(data);
                       if (window->tooltip_timer != 0) g_source_remove(window->tooltip_timer);
                       window->tooltip_timer = 0;
                     }),
                     w.get());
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
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_origin = uri != nullptr ? origin_of(uri) : "";
    w->microphone_query_own = false;
    w->shell->program_.page_gone(w->label);
  }
  if (w->shell->test_hook_ && event == WEBKIT_LOAD_FINISHED) {
    test_line({{"t", "load"}, {"window", w->label}, {"uri", webkit_web_view_get_uri(view)}});
  }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (navigation_allowed(target)) return FALSE;  // the web view's own handling
  webkit_policy_decision_ignore(decision);
  if (w->shell->test_hook_) test_line({{"t", "refused"}, {"window", w->label}, {"uri", target}});
  return TRUE;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  PageCall call;
  call.window = w->label;
  // WebKitGTK does not tell which frame posted; only the program's origin can have a document in
  // the view, so the document that asks is the committed one (or a frame of its own origin).
  call.origin = w->committed_origin;
  call.reply = make_reply(reply, value);
  if (!jsc_value_is_object(value)) {
    call.reply.reject("refused: not a call");
    return TRUE;
  }
  call.key = string_property(value, "k");
  call.command = string_property(value, "c");
  g_autoptr(JSCValue) body = jsc_value_object_get_property(value, "b");
  if (body != nullptr && jsc_value_is_string(body)) {
    g_autofree char* text = jsc_value_to_string(body);
    gsize length = 0;
    g_autofree guchar* bytes = g_base64_decode(text, &length);
    call.raw = true;
    call.body.assign(bytes, bytes + length);
  } else {
    call.args_json = string_property(value, "a");
    if (call.args_json.empty()) call.args_json = "{}";
  }
  w->shell->program_.page_call(std::move(call));
  return TRUE;  // answered through the reply, now or later
}

bool GtkShell::run_in_page(Window& w, const std::string& script) {
  // Nothing of the program goes into a document of another origin: the script runs in the
  // committed document, whatever address a navigation that has only begun shows.
  if (w.committed_origin != kAssetOrigin) return false;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return true;
}

bool GtkShell::deliver_event(std::string_view window, uint64_t handler, const std::string& event,
                             const std::string& payload_json) {
  const auto found = windows_.find(window);
  if (found == windows_.end()) return false;
  const bool delivered = run_in_page(*found->second, "window.__NORVO_OS_REMOTE_CONTROL_BRIDGE__deliver.event(" +
                                                         js_text(program_.bridge_key()) + "," + std::to_string(handler) +
                                                         "," + js_text(event) + "," + js_text(payload_json) + ")");
  if (test_hook_ && delivered) test_line({{"t", "event"}, {"window", std::string(window)}, {"event", event}});
  return delivered;
}

void GtkShell::post_to_channel(std::string_view window, uint64_t channel, std::vector<uint8_t> message) {
  const auto found = windows_.find(window);
  if (found == windows_.end()) return;
  g_autofree gchar* base64 = g_base64_encode(message.data(), message.size());
  run_in_page(*found->second, "window.__NORVO_OS_REMOTE_CONTROL_BRIDGE__deliver.channel(" +
                                  js_text(program_.bridge_key()) + "," + std::to_string(channel) + ",\"" + base64 +
                                  "\")");
}

bool GtkShell::has_window(std::string_view label) { return windows_.find(label) != windows_.end(); }

bool GtkShell::focus_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  // The focus only: not shown, restored or raised. GDK's own focus call raises the window (or
  // asks the window manager to activate it), so the input focus is set on the X window itself;
  // where the system gives programs no such call (Wayland), the window keeps what it has.
  GdkWindow* gdk = gtk_widget_get_window(found->second->gtk);
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk) && gdk_window_is_viewable(gdk)) {
    GdkDisplay* display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  gtk_widget_grab_focus(GTK_WIDGET(found->second->view));
  if (test_hook_) test_line({{"t", "focus"}, {"window", std::string(label)}});
  return true;
}

bool GtkShell::install_permission_handler(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  Window& w = *found->second;
  if (w.permission_handler == 0) {
    w.permission_handler = g_signal_connect(w.view, "permission-request", G_CALLBACK(&GtkShell::on_permission), &w);
  }
  return true;
}

// WebKit asks for the state of the camera and the microphone before each media request, naming
// the origin of the top document it judges the request by; the permission request that follows
// carries no origin at all, and WebKitGTK tells the frame's own nowhere. No frame of another
// origin can load in the view (on_decide_policy), so a microphone request is let through only
// when that query named the program's own origin; any other is answered "denied" at once.
gboolean GtkShell::on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (std::string_view(webkit_permission_state_query_get_name(query)) != "microphone") return FALSE;
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  g_autofree char* text = origin != nullptr ? webkit_security_origin_to_string(origin) : nullptr;
  w->microphone_query_own = text != nullptr && origin_of(text) == kAssetOrigin && w->committed_origin == kAssetOrigin;
  if (w->microphone_query_own) return FALSE;  // asked as before; the permission rule answers
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

gboolean GtkShell::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* self = w->shell;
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
  // The origin that asks: the one WebKit's query named, and only for this one request.
  const bool own = std::exchange(w->microphone_query_own, false);
  const PermissionAnswer answer =
      permission_decision(kind, own ? w->committed_origin : std::string(), self->program_.asset_origin());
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

#ifdef NORVO_SHELL_TEST_HOOK
// Test runs only: one JSON request a line on standard input, answered on standard output. It
// drives the page as a person would and reads the window; it grants the page nothing.
void GtkShell::start_test_hook() {
  g_autoptr(GIOChannel) in = g_io_channel_unix_new(0);  // the watch holds its own reference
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
          g_autofree gchar* owned = line;
          // A line that is no JSON is no request; the driver sends only whole requests.
          const json request = json::parse(owned, nullptr, false);
          if (!request.is_discarded()) self->test_request(request);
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
  if (op == "pointer") {
    // The pointer moved over the window to a point of it, as a person's mouse would.
    GdkWindow* gdk = gtk_widget_get_window(w.gtk);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    gdk_device_warp(gdk_seat_get_pointer(seat), gdk_window_get_screen(gdk), x + request.value("x", 0),
                    y + request.value("y", 0));
    test_line({{"id", id}, {"value", nullptr}});
    return;
  }
  if (op == "tooltip") {
    test_line({{"id", id}, {"value", tooltip_shown()}});
    return;
  }
  if (op == "active") {
    test_line({{"id", id}, {"value", gtk_window_is_active(GTK_WINDOW(w.gtk)) == TRUE}});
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
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          test_line({{"id", *id}, {"error", error != nullptr ? error->message : "failed"}});
          return;
        }
        json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          g_autofree char* text = jsc_value_to_json(value, 0);
          // A value with no JSON form (a function, a cycle) answers null.
          if (text != nullptr) out = json::parse(text, nullptr, false);
          if (out.is_discarded()) out = nullptr;
        }
        test_line({{"id", *id}, {"value", out}});
      },
      new json(id));
}

#else
void GtkShell::start_test_hook() {}
#endif

}  // namespace norvo
