// Native dialogs. Each runs without a nested loop: the answer goes out from
// the dialog's response signal.
#include "shell/dialogs.h"

#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "util/json.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {

// A missing key, a value of another type or arguments that are no object all give the fallback, so
// odd page input does not throw. A string that is present but empty is returned as it is.
std::string text_arg(const json& obj, const char* key, std::string fallback = "") {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

// Only a real JSON true counts; 1 or "true" gives false.
bool bool_arg(const json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The buttons in the page's language ("en..." or else Portuguese).
struct Labels {
    const char* ok;
    const char* cancel;
    const char* yes;
    const char* no;
    const char* open;
    const char* save;
    const char* open_title;
    const char* save_title;
    const char* folder_title;
};

// The bridge adds lang to each dialog call. "en" and "en-US" pick English; "pt-BR" or an empty
// text picks Portuguese. An underscore marks the letter that works as the button's Alt shortcut.
const Labels& labels_for(const json& args) {
    static const Labels pt{"_OK", "_Cancelar", "_Sim", "_Não", "_Abrir", "_Salvar", "Abrir", "Salvar", "Escolher pasta"};
    static const Labels en{"_OK", "_Cancel", "_Yes", "_No", "_Open", "_Save", "Open", "Save", "Choose folder"};
    return text_arg(args, "lang").rfind("en", 0) == 0 ? en : pt;
}

// What the response handler needs after message_box has returned. It lives on the heap and the
// handler deletes it.
struct Pending {
    Responder responder;
    std::vector<std::pair<int, std::string>> answers;  // response id -> answer
    std::string otherwise;                              // Escape, closing the box
};

void message_box(const json& args, GtkWindow* parent, Responder responder) {
    const std::string buttons = text_arg(args, "buttons", "Ok");
    const std::string kind = text_arg(args, "kind", "info");
    const Labels& words = labels_for(args);
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    auto* pending = new Pending{std::move(responder), {}, ""};
    GtkButtonsType preset = GTK_BUTTONS_NONE;
    if (buttons == "OkCancel") {
        // The answers stay in English whatever the labels say, because the page script compares
        // them with 'Ok'.
        pending->answers = {{GTK_RESPONSE_OK, "Ok"}, {GTK_RESPONSE_CANCEL, "Cancel"}};
        // Escape and the close button send a response id that is not in the list, so they count as
        // a refusal.
        pending->otherwise = "Cancel";
    } else if (buttons == "YesNo") {
        pending->answers = {{GTK_RESPONSE_YES, "Yes"}, {GTK_RESPONSE_NO, "No"}};
        pending->otherwise = "No";
    } else {
        pending->answers = {{GTK_RESPONSE_OK, "Ok"}};
        pending->otherwise = "Ok";
    }
    // The two-button boxes get their own labels below, so they start with none; any other value of
    // buttons gives a single OK button supplied by GTK.
    if (buttons != "OkCancel" && buttons != "YesNo") preset = GTK_BUTTONS_OK;
    // The message goes in through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, preset,
                                               "%s", text_arg(args, "message").c_str());
    if (buttons == "OkCancel") {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), words.cancel, GTK_RESPONSE_CANCEL, words.ok, GTK_RESPONSE_OK, nullptr);
        // A confirmation guards a change: Return alone does not confirm it.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else if (buttons == "YesNo") {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), words.no, GTK_RESPONSE_NO, words.yes, GTK_RESPONSE_YES, nullptr);
        // Return alone answers No here, for the same reason.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", "Kibrax").c_str());
    // The plus turns the lambda into a plain function pointer, as a C callback needs. It can
    // capture nothing, so its state travels in data.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* p = static_cast<Pending*>(data);
                         std::string answer = p->otherwise;
                         for (auto& [id, text] : p->answers)
                             if (id == response) answer = text;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         // The answer goes out as a JSON string, quotes included. Pending is not
                         // part of the widget, so it is still valid after the destroy.
                         p->responder.resolve(kibrax::json::dump_compact(json(answer)));
                         delete p;
                     }),
                     pending);
    gtk_widget_show_all(dialog);
}

void add_filters(GtkFileChooser* chooser, const json& options) {
    // The presence check must come first: reading a missing key of a const JSON object is
    // undefined. Without a usable list the chooser simply gets no filters.
    if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
    for (const json& f : options["filters"]) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_arg(f, "name", "").c_str());
        if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
            for (const json& e : f["extensions"]) {
                if (!e.is_string()) continue;
                std::string ext = e.get<std::string>();
                // Windows names are case-blind; match "*.KBX" too.
                std::string pattern = "*.";
                // "kbx" becomes "*.[kK][bB][xX]" and "7z" becomes "*.7[zZ]".
                for (char ch : ext) {
                    if (g_ascii_isalpha(ch))
                        pattern += std::string("[") + g_ascii_tolower(ch) + g_ascii_toupper(ch) + "]";
                    else
                        pattern += ch == '*' ? std::string("*") : std::string(1, ch);
                }
                // A lone "*" is passed as it is, since "*.*" would hide names without a dot.
                gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : pattern.c_str());
            }
        }
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void file_dialog(bool save, const json& args, GtkWindow* parent, Responder responder) {
    // Copied, so the options no longer depend on args; when missing, an empty object lets every
    // lookup below use its fallback.
    const json options = args.is_object() && args.contains("options") ? args["options"] : json::object();
    // Folder choice and multiple choice apply only to opening; a save dialog ignores both.
    const bool directory = !save && bool_arg(options, "directory");
    const bool multiple = !save && bool_arg(options, "multiple");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    const Labels& words = labels_for(args);
    std::string title = text_arg(options, "title", save ? words.save_title : directory ? words.folder_title : words.open_title);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, words.cancel, GTK_RESPONSE_CANCEL,
                                                    save ? words.save : words.open, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // GTK asks before the user picks the name of an existing file.
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options);
    const std::string default_path = text_arg(options, "defaultPath");
    if (!default_path.empty()) {
        auto host = fs::host_path(default_path);
        // A default path that cannot be converted is ignored, and the dialog opens where GTK
        // chooses.
        if (host.has_value()) {
            // An existing folder is opened itself. Otherwise the path is split: /data/out/a.kbx
            // opens /data/out, if that exists, and a save dialog also proposes a.kbx as the name.
            if (g_file_test(host->c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, host->c_str());
            } else {
                gchar* dir = g_path_get_dirname(host->c_str());
                gchar* base = g_path_get_basename(host->c_str());
                if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
                // Kept even when the folder is missing; GTK accepts a typed name only in save
                // mode.
                if (save) gtk_file_chooser_set_current_name(chooser, base);
                // Both GLib calls return new strings that the caller must free.
                g_free(dir);
                g_free(base);
            }
        }
    }
    // Allocated for the handler, which runs after file_dialog has returned and deletes it.
    struct Ctx {
        Responder responder;
        bool multiple;
    };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* ctx = static_cast<Ctx*>(data);
                         // Stays null on cancel. On accept the page gets an array when multiple
                         // was asked for, even for one file, and otherwise a single path.
                         json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             json paths = json::array();
                             for (GSList* l = files; l != nullptr; l = l->next) {
                                 // Turns the host path back into the Windows form the page works
                                 // with, the reverse of the default path's conversion.
                                 paths.push_back(fs::windows_path(static_cast<const char*>(l->data)));
                                 g_free(l->data);
                             }
                             // Frees only the list's nodes; the names were freed one by one in the
                             // loop.
                             g_slist_free(files);
                             if (ctx->multiple)
                                 answer = paths;
                             else if (!paths.empty())
                                 answer = paths[0];
                         }
                         // Comes after the names are read, since they are asked of the dialog
                         // itself.
                         gtk_widget_destroy(GTK_WIDGET(d));
                         ctx->responder.resolve(kibrax::json::dump_compact(answer));
                         delete ctx;
                     }),
                     (new Ctx{std::move(responder), multiple}));
    gtk_widget_show_all(dialog);
}

}  // namespace

bool is_dialog_command(std::string_view name) {
    return name == "plugin:dialog|message" || name == "plugin:dialog|open" || name == "plugin:dialog|save";
}

// Takes every name but the message one as a file dialog, so callers check is_dialog_command first.
// args is read only before the return and need not outlive the call.
void run_dialog(std::string_view name, const json& args, GtkWindow* parent, Responder responder) {
    if (name == "plugin:dialog|message")
        message_box(args, parent, std::move(responder));
    else
        file_dialog(name == "plugin:dialog|save", args, parent, std::move(responder));
}

}  // namespace kibrax::gui
