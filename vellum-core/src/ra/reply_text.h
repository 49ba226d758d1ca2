#pragma once

// The text of a reply body, read in the encoding the body says it is in (internal to ra).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellum::core::ra::detail {

// A body as UTF-8, and why nothing is to be read from it when its encoding cannot be.
struct ReplyText {
    std::string text;
    // "not valid {encoding} text (line {})" for bytes that the encoding it declares does not
    // read, and "more than {max_size} bytes in UTF-8" for a text that has grown beyond the
    // bound of the body; the text is then what was read before.
    std::optional<std::string> fault;
};

// The body in UTF-8. A byte order mark of UTF-16 or UTF-32, or an XML declaration that starts
// as one in either, says which of the two; else the encoding that the declaration names, when
// it reads the declaration as written; else UTF-8, each maximal ill-formed subpart replaced by
// U+FFFD. A text converted keeps its declaration and loses its byte order mark; the reply
// parse reads any text as UTF-8. An encoding that no converter knows leaves the body as UTF-8,
// for the parser to refuse the declaration that names it. The text holds at most `max_size`
// bytes, as the body does: two bytes of UTF-8 stand for one of ISO-8859-1, three for a byte
// that is no UTF-8 (U+FFFD), and the parser's cost grows with the text.
[[nodiscard]] ReplyText reply_text(std::string_view body, std::size_t max_size);

} // namespace vellum::core::ra::detail
