// The window, its web view, the page served from the asset table through the
// "kibrax" scheme, and the bridge between page calls and the command handler.
#include "shell/shell.h"

#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "shell/bridge_script.h"
#include "shell/dialogs.h"
#include "shell/main_loop.h"
#include "util/json.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {

// Shows one GTK window holding a WebKit view whose page is served from the program's assets.
// create() connects scheme, scripts, message handler and policy before the load starts, then run()
// blocks in the GTK loop until the window is destroyed. A page message goes through on_message to
// handle_call, which answers it at once, passes it to the dialogs or gives it to the command
// handler; the answer travels back as one JSON text. Events go the other way, as script that
// emit() posts to the main thread. The callbacks hold a plain pointer to the Window, so it must
// keep its address.
constexpr const char* kScheme = "kibrax";
constexpr const char* kOrigin = "kibrax://app/";
// The page reaches this as window.webkit.messageHandlers.kibrax, so the page scripts must use the
// same name.
constexpr const char* kMessageHandler = "kibrax";

// The answer is spliced in unescaped and must already be JSON text: null becomes {"ok":null},
// while a bare word would make the envelope unreadable.
std::string envelope_ok(const std::string& answer) { return "{\"ok\":" + answer + "}"; }
// Error text is plain, unlike an answer, so it goes through the JSON writer, which quotes and
// escapes it.
std::string envelope_err(const std::string& text) {
    return kibrax::json::dump_compact(json{{"err", text}});
}

// One object with two faces: the builder's caller holds it as ShellApp and runs it, while command
// handlers receive it as AppHandle to post work and emit events.
class Window final : public ShellApp, public AppHandle {
public:
    Window(AppContext ctx, CommandHandler handler, bool dialogs)
        : ctx_(std::move(ctx)), handler_(handler), dialogs_(dialogs) {}

    Status create();
    int run() override {
        gtk_main();
        return 0;
    }

    // GLib calls the function directly when the caller already owns the main context, and queues
    // it otherwise, so a caller cannot count on it running later.
    void post_to_main(std::function<void()> fn) override { run_on_glib_main(std::move(fn)); }

    void emit(const std::string& event, const std::string& payload) override {
        // The event name is quoted here, but the payload is inserted as it stands and must be
        // JSON: emit("tick", "3") ends in __kibraxEmit("tick",3). The guard before the call makes
        // the script do nothing on a page that has not defined the function.
        std::string script = "window.__kibraxEmit && window.__kibraxEmit(" + json(event).dump() + "," + payload + ");";
        // The view may be used on the main thread only. The script is captured by value because
        // emit() can return before it runs; the window must still exist by then.
        post_to_main([this, script] {
            if (view_ != nullptr)
                webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

private:
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    void handle_call(const std::string& body, WebKitScriptMessageReply* reply, JSCContext* js);

    AppContext ctx_;
    CommandHandler handler_;
    bool dialogs_;
    std::string page_;  // decoded once, when first asked for
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

// Answers a request for the scheme with the page or an error; each path finishes the request,
// since the load would otherwise stay pending.
void Window::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = find_asset(self->ctx_.assets, path);
    if (asset == nullptr) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        // WebKit takes its own copy of the error, so ours is freed right after.
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    if (self->page_.empty()) {
        auto decoded = brotli_decode(asset->brotli);
        if (!decoded.has_value()) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", decoded.error().message().c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        self->page_ = std::move(*decoded);
    }
    // The stream borrows page_ without copying or freeing it. The string must therefore stay
    // unchanged while WebKit reads, which holds because it is filled only while empty.
    GInputStream* stream = g_memory_input_stream_new_from_data(self->page_.data(), static_cast<gssize>(self->page_.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(self->page_.size()), "text/html; charset=utf-8");
    g_object_unref(stream);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default, which is also what
// response decisions get.
gboolean Window::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows our page only; links out go through open_external.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !g_str_has_prefix(uri, kOrigin)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// A message is expected to be JSON text. An object posted directly would arrive as "[object
// Object]" and be refused by the parser.
gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    char* body = jsc_value_to_string(value);
    self->handle_call(body != nullptr ? body : "", reply, jsc_value_get_context(value));
    g_free(body);
    // TRUE tells WebKit that the reply is taken care of, even if it is sent long after this
    // returns.
    return TRUE;
}

// Checks run from shape to permission to dispatch, and each refusal answers and returns at once.
// Runs on the main thread, as a WebKit signal.
void Window::handle_call(const std::string& body, WebKitScriptMessageReply* reply, JSCContext* js) {
    // A dialog or command may answer after the signal has ended, so both objects are kept alive
    // here. The lambda below gives these two references back, which is why it must run exactly
    // once per call: never would leak them, twice would release them too often.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // The reply is sent once, on the main thread, as {"ok"} or {"err"} text.
    auto answer = [reply, js](const std::string& text) {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };
    // The strict reader limits nesting: a deeply nested value would exhaust
    // the stack when copied or written further on.
    auto parsed = kibrax::json::parse(body);
    if (!parsed.has_value()) {
        answer(envelope_err("pedido inválido: " + parsed.error().message()));
        return;
    }
    json& request = *parsed;
    // The order matters: contains() and the lookup are meaningful only once the value is known to
    // be an object.
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        answer(envelope_err("pedido inválido"));
        return;
    }
    std::string cmd = request["cmd"];
    json args = request.contains("args") ? std::move(request["args"]) : json::object();
    // The view's address is checked at each call, before any command is looked at, so a call is
    // served only while our own page is loaded.
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr || !g_str_has_prefix(uri, kOrigin)) {
        answer(envelope_err("Command " + cmd + " not allowed by ACL"));
        return;
    }
    // Both functions carry the same answer, so whoever holds the responder calls one of them,
    // once.
    Responder responder{[answer](std::string a) { answer(envelope_ok(a)); },
                        [answer](std::string e) { answer(envelope_err(e)); }};
    if (cmd.starts_with("plugin:")) {
        // A plugin command needs all three: its exact name in the context's list, dialogs
        // registered with the builder, and a name the dialog code knows.
        bool allowed = false;
        for (const auto& c : ctx_.allowed_shell_commands) allowed |= c == cmd;
        if (!allowed || !dialogs_ || !is_dialog_command(cmd)) {
            answer(envelope_err("Command " + cmd + " not allowed by ACL"));
            return;
        }
        run_dialog(cmd, args, GTK_WINDOW(window_), std::move(responder));
        return;
    }
    // The responder is copied into the call. A handler that returns false must not have used it,
    // because the line below then answers in its place.
    PageCall call{cmd, std::make_shared<const json>(std::move(args)), responder};
    if (handler_ == nullptr || !handler_(std::move(call), *this))
        answer(envelope_err("Command " + cmd + " not found"));
}

// Hands the driver the existing view instead of making a new one, so it drives the same page a
// user would see.
WebKitWebView* Window::on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Window*>(data)->view_;
}

void Window::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Window*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->ctx_.product_name.c_str());
    webkit_application_info_set_version(info, self->ctx_.version.major, self->ctx_.version.minor, self->ctx_.version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

// Returns at the first failure. The order is part of the contract: GTK first, then context and
// content manager, then the view built from them, and the load last.
Status Window::create() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (gtk_init_check failed)");
    // Test-only: let WebKitWebDriver drive this window.
    const char* automation = std::getenv("KIBRAX_AUTOMATION");
    // Only the exact value "1" turns automation on; "true" or an empty value leaves it off.
    const bool automated = automation != nullptr && std::string(automation) == "1";

    // Ephemeral: cookies, storage and cache live in memory and are gone when the program ends.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (web == nullptr) return fail("cannot create the web context");
    // Must come before the load, or WebKit would not know the scheme of the page's address.
    webkit_web_context_register_uri_scheme(web, kScheme, serve, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), kScheme);
    if (automated) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // All scripts are joined into one, the context's first and the dialogs' last, so a later piece
    // can use what an earlier one defined. It runs in the top frame before any script of the page.
    std::string scripts;
    for (const auto& s : ctx_.scripts) scripts += s;
    if (dialogs_) scripts += dialog_init_script();
    WebKitUserScript* script = webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr))
        return fail("cannot register the page bridge");

    // These properties can only be given at construction, hence g_object_new. The view holds its
    // own references to the context and content manager, so ours are dropped next.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    g_object_unref(web);
    g_object_unref(content);
    if (view_ == nullptr) return fail("cannot create the web view");
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), nullptr);

    const WindowConfig& w = ctx_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), w.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. Quitting
    // the loop is what lets run() return.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    // window.close() from the page (or a driver) closes the window.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window_);
    // Started only now that scripts, message handler and policy are in place, so the first
    // document already has the bridge.
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + w.page).c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
}

}  // namespace

ShellBuilder& ShellBuilder::register_dialogs() {
    dialogs_ = true;
    return *this;
}

ShellBuilder& ShellBuilder::set_command_handler(CommandHandler handler) {
    handler_ = handler;
    return *this;
}

// The window is made on the heap before create() hands its address to the callbacks; only the
// pointer moves afterwards. On failure the error is returned and no application exists.
Result<std::unique_ptr<ShellApp>> ShellBuilder::build(AppContext context) && {
    auto window = std::make_unique<Window>(std::move(context), handler_, dialogs_);
    KX_TRY(window->create());
    return std::unique_ptr<ShellApp>(std::move(window));
}

}  // namespace kibrax::gui
