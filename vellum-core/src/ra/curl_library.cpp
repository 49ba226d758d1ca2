/*
 * Opens libcurl at run time with dlopen and fills a CurlLibrary table with the entry points the
 * core calls. `load` opens the file and binds each symbol. `curl_library` keeps one result, table
 * or error, in a function-local static that is built once and then reused. That static also runs
 * libcurl's global initialisation once. A failed load is kept as its message, so later calls
 * return the same error without trying again. `try_load_curl_library` runs `load` alone and lets
 * the handle close on return.
 */
#include <dlfcn.h>

#include <memory>

#include <fmt/format.h>

#include "ra/curl_ptr.h"

namespace vellum::core::ra {

namespace {

// The file name of the libcurl the core is built against (its soname).
constexpr const char* curl_file = "libcurl.so.4";

struct DlClose {
    void operator()(void* library) const noexcept { ::dlclose(library); }
};
using DlHandle = std::unique_ptr<void, DlClose>;

struct Loaded {
    DlHandle library;
    CurlLibrary api;
};

std::expected<Loaded, std::string> load(const char* file)
{
    // RTLD_NOW resolves every symbol at open, so a broken library fails here and not at its first
    // call; RTLD_LOCAL keeps its symbols out of global lookup.
    DlHandle library(::dlopen(file, RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char* why = ::dlerror();
        return std::unexpected(fmt::format("cannot load libcurl: {}", why ? why : file));
    }
    CurlLibrary api{};
    std::string missing;
    // Assigns every slot, null or not, but records only the first missing name, so the error names
    // one symbol.
    const auto bind = [&](auto& slot, const char* name) {
        void* symbol = ::dlsym(library.get(), name);
        if (!symbol && missing.empty())
            missing = name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_reset, "curl_easy_reset");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    // Returning here drops `library`, and DlClose closes the handle.
    if (!missing.empty())
        return std::unexpected(fmt::format("cannot load libcurl: {} has no {}", file, missing));
    return Loaded{std::move(library), api};
}

} // namespace

std::expected<const CurlLibrary*, std::string> curl_library()
{
    // Never destroyed, nor the library closed: a handle may still be released while the process
    // ends.
    static const auto* const loaded = [] {
        // Heap-allocated and never deleted, so the table stays valid while the process ends.
        auto* library = new std::expected<Loaded, std::string>(load(curl_file));
        // Global initialisation runs only after a successful load; a failed load leaves nothing to
        // initialise.
        if (*library)
            (*library)->api.global_init(CURL_GLOBAL_DEFAULT);
        return library;
    }();
    if (!*loaded)
        return std::unexpected(loaded->error());
    return &(*loaded)->api;
}

std::expected<void, std::string> try_load_curl_library(const char* file)
{
    // `loaded` goes out of scope on return, and its DlHandle closes the library again.
    auto loaded = load(file);
    if (!loaded)
        return std::unexpected(loaded.error());
    return {};
}

} // namespace vellum::core::ra
