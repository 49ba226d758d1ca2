/*
 * Provides a plug-in whose only command, open, shows GTK's native file chooser and answers the
 * page with the chosen path, paths or null. Each call is packed into a heap request that reaches
 * the main thread through g_main_context_invoke. There show_open builds the dialog from the call's
 * options. on_response then takes ownership back, resolves the message and releases the dialog, so
 * the request lives until the dialog responds.
 */
#include "gtk/dialog_plugin.h"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace vellum::shell::gtk {

namespace {

// Released in the plug-in's invoke handler and deleted by on_response; multiple is set in
// show_open and read again when the response arrives.
struct OpenRequest {
    InvokeMessage message;
    std::filesystem::path start_folder;
    bool multiple = false;
    GtkFileChooserNative* dialog = nullptr;
};

GtkWindow* active_window()
{
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* chosen = nullptr;
    // Keeps the last visible ordinary toplevel seen and stops early at the active one; with no
    // visible window it yields nullptr and the dialog has no parent.
    for (GList* w = windows; w; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            chosen = window;
            if (gtk_window_is_active(window))
                break;
        }
    }
    g_list_free(windows);
    return chosen;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    // Takes back the request released by the invoke handler, so it is freed when this returns.
    std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
    nlohmann::ordered_json answer = nullptr;
    // Any other response, such as a cancel, answers null.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        nlohmann::ordered_json paths = nlohmann::ordered_json::array();
        for (GSList* f = files; f; f = f->next) {
            paths.push_back(static_cast<const char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        // Multiple selection answers an array, possibly empty; single selection answers the first
        // path, or null when none came back.
        if (request->multiple)
            answer = std::move(paths);
        else if (!paths.empty())
            answer = paths.front();
    }
    request->message.resolve(std::move(answer));
    // Drops the reference gtk_file_chooser_native_new gave, after the answer has been sent.
    g_object_unref(request->dialog);
}

gboolean show_open(gpointer data)
{
    auto* request = static_cast<OpenRequest*>(data);
    const auto& args = request->message.args();
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    // Options count only when args is an object whose "options" is itself an object; otherwise
    // every option keeps its default.
    if (auto it = args.find("options"); args.is_object() && it != args.end() && it->is_object())
        options = *it;
    // Missing or mistyped options read as an empty string or false, so {"multiple": "yes"} selects
    // a single file.
    const auto text = [&](const char* key) {
        auto it = options.find(key);
        return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto flag = [&](const char* key) {
        auto it = options.find(key);
        return it != options.end() && it->is_boolean() && it->get<bool>();
    };
    const bool directory = flag("directory");
    request->multiple = flag("multiple");

    const std::string title = text("title");
    // An empty title is passed as nullptr rather than as an empty string.
    request->dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), active_window(),
                                                  directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(request->dialog);
    gtk_file_chooser_set_select_multiple(chooser, request->multiple);
    // The non-throwing overload, so a missing or unreadable folder is skipped instead of failing
    // the call.
    if (std::error_code ec; !request->start_folder.empty() && std::filesystem::is_directory(request->start_folder, ec))
        gtk_file_chooser_set_current_folder(chooser, request->start_folder.c_str());

    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        // Non-object filters and non-string extensions are skipped; a filter without a name is
        // still added.
        for (const auto& f : *filters) {
            if (!f.is_object())
                continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (auto name = f.find("name"); name != f.end() && name->is_string())
                gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
                for (const auto& e : *exts) {
                    if (!e.is_string())
                        continue;
                    for (const auto& pattern : extension_patterns(e.get<std::string>()))
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
                }
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // The request travels with the response signal, and from here on on_response owns it.
    g_signal_connect(request->dialog, "response", G_CALLBACK(on_response), request);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->dialog));
    // Removing the source makes this idle callback run only once.
    return G_SOURCE_REMOVE;
}

} // namespace

std::vector<std::string> extension_patterns(const std::string& extension)
{
    std::string upper = extension;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For "png" this gives "*.png" and "*.PNG"; for "PNG" or "123" the upper form equals the input
    // and only one pattern is made.
    std::vector<std::string> patterns{"*." + extension};
    if (upper != extension)
        patterns.push_back("*." + upper);
    return patterns;
}

Plugin make_dialog_plugin(DialogOptions options)
{
    Plugin plugin;
    plugin.name = "dialog";
    plugin.invoke = [start_folder = std::move(options.start_folder)](std::string_view command, InvokeMessage& message) {
        // Any other command returns false and leaves the message untouched.
        if (command != "open")
            return false;
        // The message is moved out of the caller's reference; from here only the request answers
        // it.
        auto request = std::make_unique<OpenRequest>(OpenRequest{std::move(message), {}});
        // The start folder is computed on the calling thread, and only when both a callback and an
        // application handle are present.
        if (start_folder && request->message.app())
            request->start_folder = start_folder(*request->message.app());
        // GTK belongs to the main thread, whichever thread delivered the call.
        g_main_context_invoke(nullptr, &show_open, request.release());
        return true;
    };
    return plugin;
}

} // namespace vellum::shell::gtk
