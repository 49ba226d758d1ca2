#pragma once

// The text of a reply body, read in the encoding the body says it is in (internal to ra).

#include <optional>
#include <string>
#include <string_view>

namespace vellum::core::ra::detail {

// A body as UTF-8, and why nothing is to be read from it when its encoding cannot be.
struct ReplyText {
    std::string text;
    // "not valid {encoding} text (line {})" for bytes that the encoding it declares does not
    // read (the text is then the body as UTF-8, as for one that declares none).
    std::optional<std::string> fault;
};

// The body in UTF-8. A byte order mark of UTF-16 or UTF-32, or an XML declaration that starts
// as one in either, says which of the two; else the encoding that the declaration names, when
// it reads the declaration as written; else UTF-8, each maximal ill-formed subpart replaced by
// U+FFFD. A text converted keeps its declaration and loses its byte order mark; the reply
// parse reads any text as UTF-8. An encoding that no converter knows leaves the body as UTF-8,
// for the parser to refuse the declaration that names it.
[[nodiscard]] ReplyText reply_text(std::string_view body);

} // namespace vellum::core::ra::detail
