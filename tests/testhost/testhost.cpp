// kibrax-testhost: the embedded page and the real command dispatcher served
// over HTTP on 127.0.0.1, so that a browser can run the page and checks can
// call commands from outside. Tests only; see tests/README.md.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "main/commands.h"
#include "main/dispatcher.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/main_loop.h"
#include "util/json.h"

using nlohmann::json;
using namespace kibrax::gui;

namespace {

// This and the next three strings are filled in main before the loop runs and only read
// afterwards, so requests find them complete.
std::string base_url;  // "http://127.0.0.1:PORT/"
// Compared whole with the Origin header, which browsers send without a trailing slash; hence a
// second string beside base_url.
std::string base_origin;
std::string host_header;
std::string page_html;  // with the bridge injected

// The page's dialogs have no user here: tests queue answers through POST /dialogs and read back
// what was asked through GET.
struct Dialogs {
    // Taken from the front, one for each dialog call, whatever its kind.
    std::deque<json> answers;
    // Grows for the life of the process; a test that reads it also sees the dialogs of the tests
    // before it.
    json asked = json::array();
} dialogs;

// The open /events connections. Touched only by server callbacks and by functions posted to the
// main loop, so it needs no lock.
std::set<SoupServerMessage*> event_clients;

// Answers back on the GLib main loop, which is this program's main thread.
class HostApp : public AppHandle {
public:
    void post_to_main(std::function<void()> fn) override { run_on_glib_main(std::move(fn)); }
    // Frames one server-sent event: the blank line ends it, and the payload must hold no line
    // break, as a second line would need its own "data:". The text is captured by value because
    // the posted function may run after emit has returned.
    void emit(const std::string& event, const std::string& payload) override {
        std::string chunk = "event: " + event + "\ndata: " + payload + "\n\n";
        post_to_main([chunk] {
            for (SoupServerMessage* m : event_clients) {
                soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY, chunk.data(), chunk.size());
                // libsoup pauses a chunked response once it has sent all it was given; appended
                // data goes out only after an unpause.
                soup_server_message_unpause(m);
            }
        });
    }
} app;

// The request body as JSON, by the strict reader: its nesting limit keeps a
// deeply nested body from exhausting the stack further on.
kibrax::Result<json> body_json(SoupServerMessage* msg) {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    // The data pointer may be null for an empty body; "" stands in for it, so the parser gets
    // empty text. The view points into bytes, which is therefore released only after parsing.
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    auto parsed = kibrax::json::parse(std::string_view(data != nullptr ? data : "", size));
    g_bytes_unref(bytes);
    return parsed;
}

// The body is copied, so callers may pass temporaries.
void respond(SoupServerMessage* msg, guint status, const std::string& type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

// Pasted in as it stands, so the answer must already be JSON: 5 gives {"ok":5}, and a bare word
// would break the envelope. The error text beside it is a plain string and is escaped.
std::string envelope_ok(const std::string& answer_json) { return "{\"ok\":" + answer_json + "}"; }
std::string envelope_err(const std::string& text) {
    return kibrax::json::dump_compact(json{{"err", text}});
}

// Status 400 is for requests that cannot be understood; a command that fails answers 200 with the
// same "err" envelope.
void bad_request(SoupServerMessage* msg, const std::string& reason) {
    respond(msg, SOUP_STATUS_BAD_REQUEST, "application/json", envelope_err(reason));
}

// A pending HTTP answer; the client may have gone away meanwhile.
struct Pending {
    // Kept alive by the reference hold takes and finish drops, even when the client leaves first.
    SoupServerMessage* msg;
    bool finished = false;
};

// Puts the answer off until finish is called, which must happen exactly once: a second call would
// drop a reference it does not own, and none would leave the client waiting and the message in
// memory.
std::shared_ptr<Pending> hold(SoupServerMessage* msg) {
    auto p = std::make_shared<Pending>(Pending{msg});
    g_object_ref(msg);
    // The signal handler needs an owner of its own, as it can outlive the caller's copy. This heap
    // pointer is it, deleted by the closure's destroy function when the handler goes away.
    auto* keep = new std::shared_ptr<Pending>(p);
    g_signal_connect_data(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) {
                              (*static_cast<std::shared_ptr<Pending>*>(d))->finished = true;
                          }),
                          keep, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(d); },
                          GConnectFlags(0));
    // Without the pause libsoup would send the still empty response as soon as the request handler
    // returns.
    soup_server_message_pause(msg);
    return p;
}

// Must run on the main thread, which also sets the finished flag. When the client has gone the
// answer is dropped, but the reference is still given back.
void finish(const std::shared_ptr<Pending>& p, const std::string& body) {
    if (!p->finished) {
        respond(p->msg, SOUP_STATUS_OK, "application/json", body);
        soup_server_message_unpause(p->msg);
    }
    g_object_unref(p->msg);
}

json dialog_answer(const std::string& cmd, const json& args) {
    // Recorded before an answer is chosen, so dialogs that fall back to the default are listed
    // too.
    dialogs.asked.push_back({{"cmd", cmd}, {"args", args}});
    if (!dialogs.answers.empty()) {
        json a = std::move(dialogs.answers.front());
        dialogs.answers.pop_front();
        return a;
    }
    // Nobody told us: the cautious answer, as a user closing the box.
    if (cmd == "plugin:dialog|message") {
        // A message without "buttons", or with "Ok", only informs and answers "Ok". Any other
        // value, such as "OkCancel", is a question and gets "Cancel".
        bool asks = args.is_object() && args.contains("buttons") && args["buttons"] != "Ok";
        return asks ? "Cancel" : "Ok";
    }
    // For open and save, null is the answer of a dialog closed with no path chosen.
    return nullptr;
}

// Answers dialogs at once and hands the other commands to the dispatcher, whose answer may come
// after this function has returned.
void handle_invoke(SoupServerMessage* msg) {
    auto body = body_json(msg);
    if (!body.has_value()) {
        bad_request(msg, "pedido inválido: " + body.error().message());
        return;
    }
    json& request = *body;
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        bad_request(msg, "pedido inválido: esperado {\"cmd\", \"args\"}");
        return;
    }
    std::string cmd = request["cmd"];
    json args = request.contains("args") ? request["args"] : json::object();
    // Plugin names stop here and do not reach the dispatcher: three dialog commands are answered,
    // the rest refused in the envelope with status 200.
    if (cmd.starts_with("plugin:")) {
        if (cmd != "plugin:dialog|message" && cmd != "plugin:dialog|open" && cmd != "plugin:dialog|save") {
            respond(msg, SOUP_STATUS_OK, "application/json", envelope_err("Command " + cmd + " not allowed by ACL"));
            return;
        }
        respond(msg, SOUP_STATUS_OK, "application/json", envelope_ok(kibrax::json::dump_compact(dialog_answer(cmd, args))));
        return;
    }
    // Held before the dispatch, so that either responder can finish it, be it during the call or
    // later.
    auto pending = hold(msg);
    // cmd is copied, not moved, since the not-found text below still needs it. Both responders
    // share one Pending, and only one of them may be called, once.
    PageCall call{cmd, std::make_shared<const json>(std::move(args)),
                  Responder{[pending](std::string answer) { finish(pending, envelope_ok(answer)); },
                            [pending](std::string text) { finish(pending, envelope_err(text)); }}};
    // The call is moved only when the name is known; an unknown name leaves it here.
    if (!invoke_dispatch(std::move(call), app)) finish(pending, envelope_err("Command " + cmd + " not found"));
}

// Opens a response that has no end of its own: it stays in event_clients, and emit adds to it
// until the client leaves.
void handle_events(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // The length is not known in advance; chunked encoding lets each event go out as it comes.
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // A line that starts with a colon is a comment in an event stream, so the page sees no event,
    // yet the headers and first bytes go out at once. The size leaves out the closing NUL, and
    // static storage spares a copy.
    static const char hello[] = ": connected\n\n";
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC, hello, sizeof hello - 1);
    event_clients.insert(msg);
    // Removes the message before it is freed; emit would otherwise write to a dead pointer.
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) { event_clients.erase(m); }), nullptr);
}

void handle_dialogs(SoupServerMessage* msg, const std::string& method) {
    if (method == "GET") {
        respond(msg, SOUP_STATUS_OK, "application/json",
                kibrax::json::dump_compact(json{{"asked", dialogs.asked}, {"pending", dialogs.answers.size()}}));
        return;
    }
    auto body = body_json(msg);
    if (!body.has_value()) {
        bad_request(msg, "pedido inválido: " + body.error().message());
        return;
    }
    json& request = *body;
    if (!request.is_object() || !request.contains("answers") || !request["answers"].is_array()) {
        bad_request(msg, "esperado {\"answers\": [...]}");
        return;
    }
    // Added behind answers still waiting, not in their place: one left over and two new ones make
    // "pending" 3.
    for (auto& a : request["answers"]) dialogs.answers.push_back(std::move(a));
    respond(msg, SOUP_STATUS_OK, "application/json", json{{"pending", dialogs.answers.size()}}.dump());
}

// Sends an event as a command's job would (for page tests of progress views).
void handle_emit(SoupServerMessage* msg) {
    auto body = body_json(msg);
    if (!body.has_value()) {
        bad_request(msg, "pedido inválido: " + body.error().message());
        return;
    }
    json& request = *body;
    if (!request.is_object() || !request.contains("event") || !request["event"].is_string()) {
        bad_request(msg, "esperado {\"event\", \"payload\"}");
        return;
    }
    // Dumping the payload again in compact form keeps it on one line, as the event framing needs,
    // even if the request was indented. A missing payload is sent as null.
    app.emit(request["event"], request.contains("payload") ? kibrax::json::dump_compact(request["payload"]) : "null");
    respond(msg, SOUP_STATUS_OK, "application/json", "{\"ok\":null}");
}

// Fault injection inside this process, for page tests of failure paths:
// {"path": WINDOWS_PATH, "op": OP, "errno": N, "after_bytes": B} adds a fault
// of any kind the platform has (platform/faults.h), {"clear": true} clears
// them all.
void handle_faults(SoupServerMessage* msg) {
    using kibrax::platform::FaultOp;
    auto body = body_json(msg);
    if (!body.has_value()) {
        bad_request(msg, "pedido inválido: " + body.error().message());
        return;
    }
    const json& request = *body;
    if (!request.is_object()) {
        bad_request(msg, "esperado {\"path\", \"op\"} ou {\"clear\": true}");
        return;
    }
    if (request.contains("clear")) {
        if (!request["clear"].is_boolean()) {
            bad_request(msg, "\"clear\" deve ser true ou false");
            return;
        }
        // A "clear" of false is no request to clear: it falls through, and the body must then
        // describe a fault.
        if (request["clear"].get<bool>()) {
            kibrax::platform::clear_faults();
            respond(msg, SOUP_STATUS_OK, "application/json", "{\"ok\":null}");
            return;
        }
    }
    static const std::pair<const char*, FaultOp> kOps[] = {
        {"open", FaultOp::Open},     {"read", FaultOp::Read}, {"write", FaultOp::Write},
        {"rename", FaultOp::Rename}, {"remove", FaultOp::Remove}, {"stat", FaultOp::Stat},
        {"list", FaultOp::List},     {"corrupt", FaultOp::Corrupt}};
    // The end pointer stands for no valid op: one missing, one that is not a string and one of
    // unknown name all leave it there, and a single test below refuses them together with a bad
    // path.
    const auto* op = std::end(kOps);
    if (request.contains("op") && request["op"].is_string()) {
        op = std::find_if(std::begin(kOps), std::end(kOps),
                          [&](const auto& o) { return request["op"].get_ref<const std::string&>() == o.first; });
    }
    if (!request.contains("path") || !request["path"].is_string() || op == std::end(kOps)) {
        bad_request(msg, "esperado {\"path\", \"op\"} ou {\"clear\": true}");
        return;
    }
    int error_number = 5;
    if (request.contains("errno")) {
        const json& e = request["errno"];
        // The range is tested in 64 bits before the value becomes an int: 4294967301 would turn
        // into 5 if cut to 32 bits first, but is refused here.
        if (!e.is_number_integer() || e.get<std::int64_t>() <= 0 || e.get<std::int64_t>() > 4095) {
            bad_request(msg, "\"errno\" deve ser um número inteiro de 1 a 4095");
            return;
        }
        error_number = e.get<int>();
    }
    // Only reads and writes count bytes: on any other op the count would be
    // taken and never looked at.
    std::uint64_t after_bytes = 0;
    if (request.contains("after_bytes")) {
        const json& b = request["after_bytes"];
        // Refuses -1 and 1.5 alike, so the conversion below cannot wrap or round.
        if (!b.is_number_unsigned()) {
            bad_request(msg, "\"after_bytes\" deve ser um número inteiro não negativo");
            return;
        }
        // Depends on the key being present, not on its value: even 0 is refused for "open".
        if (op->second != FaultOp::Read && op->second != FaultOp::Write) {
            bad_request(msg, "\"after_bytes\" vale só para \"read\" e \"write\"");
            return;
        }
        after_bytes = b.get<std::uint64_t>();
    }
    kibrax::platform::inject_fault(request["path"].get<std::string>(), op->second, error_number, after_bytes);
    respond(msg, SOUP_STATUS_OK, "application/json", "{\"ok\":null}");
}

// The one handler for every path. The origin check comes first, so a foreign call changes neither
// dialogs nor faults and runs no command.
void route(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
    const std::string method = soup_server_message_get_method(msg);
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    // Only this host's own page may call: no other origin, no rebound name.
    const char* origin = soup_message_headers_get_one(req, "Origin");
    const char* host = soup_message_headers_get_one(req, "Host");
    const bool foreign = (origin != nullptr && base_origin != origin) || (host != nullptr && host_header != host);
    const std::string p = path;
    if (foreign) {
        std::string name = p;
        if (p == "/invoke") {
            // Read only to name the command in the refusal. A body that does not parse becomes
            // null, and the text then names the path "/invoke".
            const json request = body_json(msg).value_or(json());
            if (request.is_object() && request.contains("cmd") && request["cmd"].is_string()) name = request["cmd"];
        }
        respond(msg, SOUP_STATUS_FORBIDDEN, "application/json", envelope_err("Command " + name + " not allowed by ACL"));
        return;
    }
    // Path and method must both match; a GET of /invoke, for instance, ends in the 404 below.
    if ((p == "/" || p == "/index.html") && method == "GET") {
        respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", page_html);
    } else if (p == "/invoke" && method == "POST") {
        handle_invoke(msg);
    } else if (p == "/events" && method == "GET") {
        handle_events(msg);
    } else if (p == "/emit" && method == "POST") {
        handle_emit(msg);
    } else if (p == "/dialogs" && (method == "GET" || method == "POST")) {
        handle_dialogs(msg, method);
    } else if (p == "/faults" && method == "POST") {
        handle_faults(msg);
    } else {
        respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "not found\n");
    }
}

// Puts the scripts ahead of the page's own, which can then count on the bridge being there when
// they start.
std::string inject_bridge(const std::string& page) {
    const std::string tag =
        "<script>" + bridge_script(Transport::Http) + dialog_init_script() + site_settings_script() + "</script>";
    auto head = page.find("<head>");
    // With no exact "<head>" in the page, one with attributes included, the tag goes to the very
    // front, still ahead of other scripts.
    if (head == std::string::npos) return tag + page;
    std::string out = page;
    // 6 is the length of "<head>", so the tag lands just inside it.
    out.insert(head + 6, tag);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program: never the real disk in place of a machine folder.
    if (std::optional<kibrax::Error> bad = kibrax::platform::machine_load_error()) {
        std::fprintf(stderr, "failed to start Kibrax: %s\n", bad->chain().c_str());
        return 101;
    }
    // 0 lets the system pick a free port, so several hosts can run at once.
    guint port = 0;
    for (int i = 1; i < argc; ++i) {
        // A --port at the very end has no value to take and falls to the usage message.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: kibrax-testhost [--port N]\n");
            return 2;
        }
    }
    const Asset* page = find_asset(embedded_assets(), "/index.html");
    // A missing page and one that fails to decode become the same kind of Result, so one check
    // below reports either.
    auto html = page != nullptr ? brotli_decode(page->brotli) : kibrax::Result<std::string>(std::unexpected(kibrax::Error("sem página")));
    if (!html.has_value()) {
        std::fprintf(stderr, "kibrax-testhost: %s\n", html.error().message().c_str());
        return 1;
    }
    page_html = inject_bridge(*html);

    SoupServer* server = soup_server_new("server-header", "kibrax-testhost", nullptr);
    // The null path makes route the handler for all requests, so its origin check covers unknown
    // paths too.
    soup_server_add_handler(server, nullptr, route, nullptr, nullptr);
    GError* error = nullptr;
    // Listening on the loopback address alone keeps other computers from connecting. The socket
    // address takes its own reference, so this one is dropped right after.
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    if (!soup_server_listen(server, address, SoupServerListenOptions(0), &error)) {
        std::fprintf(stderr, "kibrax-testhost: não consegui escutar em 127.0.0.1:%u: %s\n", port, error->message);
        return 1;
    }
    g_object_unref(address);
    GSList* uris = soup_server_get_uris(server);
    // Asks the server for the real port, as the requested one may be 0. The strings below must
    // carry this number, or route would refuse the page's own calls.
    guint bound = g_uri_get_port(static_cast<GUri*>(uris->data));
    // The caller owns both the list and the URIs in it; this frees the two together.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    base_url = "http://127.0.0.1:" + std::to_string(bound) + "/";
    base_origin = "http://127.0.0.1:" + std::to_string(bound);
    host_header = "127.0.0.1:" + std::to_string(bound);
    std::printf("%s\n", base_url.c_str());
    // Tells whoever started the program where to connect. Standard output to a pipe is held in a
    // buffer, so without the flush a waiting parent would see nothing while the loop runs.
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The plus turns the lambda into the plain function pointer GLib takes. GLib calls it from the
    // main loop, not inside the signal handler, so ordinary calls are allowed; the returned value
    // removes the source after its first signal.
    auto quit = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    return 0;
}
