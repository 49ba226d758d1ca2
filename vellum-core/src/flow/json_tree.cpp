/*
 * Turns JSON text into a JsonNode tree in which each value carries how much input had been read
 * when it was seen, and words faults with a line and column. read_json_tree runs nlohmann's SAX
 * parser over CountingIterator, which raises a counter it shares with TreeBuilder. Each
 * TreeBuilder callback stamps its node with that counter and builds the tree with a stack of open
 * containers and a stack of keys waiting for their values. A fault's recorded count goes through
 * json_fault, and json_value_description maps a node's kind to describe_json_value's wording.
 */
#include "flow/json_tree.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_text.h"

namespace vellum::core::flow {

namespace {

// Counts how far the JSON lexer has read, so that faults can be placed at a line and column.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char* base, std::size_t* consumed)
        : m_p(p), m_base(base), m_consumed(consumed)
    {
    }
    reference operator*() const { return *m_p; }
    // The counter keeps the furthest offset reached by any copy, so a copy that lags, like the one
    // postfix increment returns, never lowers it: with the counter at 7, stepping a copy from
    // offset 4 to 5 leaves it at 7.
    CountingIterator& operator++()
    {
        ++m_p;
        *m_consumed = std::max(*m_consumed, static_cast<std::size_t>(m_p - m_base));
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Only the position is compared, so a running iterator equals the end iterator once it reaches
    // bytes.data() + bytes.size().
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.m_p == b.m_p; }

private:
    const char* m_p = nullptr;
    const char* m_base = nullptr;
    // Not owned: it points at read_json_tree's local counter, which outlives the parse and every
    // copy made during it.
    std::size_t* m_consumed = nullptr;
};

// open refuses when 128 containers are already open, so 128 nested levels are read and the 129th
// opening stops the parse with a recursion fault.
constexpr std::size_t max_depth = 128;

class TreeBuilder {
public:
    explicit TreeBuilder(const std::size_t* consumed) : m_consumed(consumed) {}

    bool null() { return add(make(JsonNode::Kind::null)); }
    bool boolean(bool v)
    {
        JsonNode n = make(JsonNode::Kind::boolean);
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(nlohmann::json::number_integer_t v)
    {
        JsonNode n = make(JsonNode::Kind::integer);
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t v)
    {
        JsonNode n = make(JsonNode::Kind::unsigned_integer);
        n.unsigned_integer = v;
        return add(std::move(n));
    }
    // The parsed double is dropped and the raw text kept, which json_value_description later shows
    // as written.
    bool number_float(nlohmann::json::number_float_t, const std::string& raw)
    {
        JsonNode n = make(JsonNode::Kind::floating);
        n.text = raw;
        return add(std::move(n));
    }
    bool string(std::string& v)
    {
        JsonNode n = make(JsonNode::Kind::string);
        n.text = std::move(v);
        return add(std::move(n));
    }
    // Returning false stops the parse; with no error text set, read_json_tree reports it as
    // unreadable input.
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
    bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
    bool key(std::string& k)
    {
        // Keys wait on their own stack until their value is added; a nested object pushes its keys
        // above the outer one's and pops them as its values arrive, so the outer key is on top
        // again when the nested object closes.
        m_keys.push_back({std::move(k), *m_consumed, {}});
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <description>"
        std::string what = e.what();
        // Keeps only the text after the first ": " that follows "column ", because json_fault
        // appends its own place; without either marker the whole text is kept.
        if (const auto column = what.find("column "); column != std::string::npos)
            if (const auto colon = what.find(": ", column); colon != std::string::npos)
                what.erase(0, colon + 2);
        m_error = what;
        // The place is the shared counter, not the position argument the parser passes in.
        m_error_pos = *m_consumed;
        return false;
    }

    std::optional<std::string> m_error;
    std::size_t m_error_pos = 0;
    std::optional<JsonNode> m_root;

private:
    JsonNode make(JsonNode::Kind kind) const
    {
        JsonNode n;
        n.kind = kind;
        // The counter at callback time lies at or past the end of the token just read, not at its
        // first byte.
        n.pos = *m_consumed;
        return n;
    }
    bool open(JsonNode::Kind kind)
    {
        if (m_stack.size() >= max_depth) {
            m_error = "recursion limit exceeded";
            m_error_pos = *m_consumed;
            return false;
        }
        m_stack.push_back(make(kind));
        return true;
    }
    bool close()
    {
        // The parser reports an end only after its start, so the stack's top is the container
        // being closed; end_pos takes the count at its closing token.
        JsonNode n = std::move(m_stack.back());
        m_stack.pop_back();
        n.end_pos = *m_consumed;
        return add(std::move(n));
    }
    bool add(JsonNode n)
    {
        // With no open container the value is the whole document; otherwise it joins the innermost
        // container, and an object pairs it with the key on top of the key stack.
        if (m_stack.empty()) {
            m_root = std::move(n);
        } else if (m_stack.back().kind == JsonNode::Kind::array) {
            m_stack.back().items.push_back(std::move(n));
        } else {
            JsonMember m = std::move(m_keys.back());
            m_keys.pop_back();
            m.value = std::move(n);
            m_stack.back().members.push_back(std::move(m));
        }
        return true;
    }

    const std::size_t* m_consumed;
    std::vector<JsonNode> m_stack;
    std::vector<JsonMember> m_keys;
};

} // namespace

std::expected<JsonNode, std::string> read_json_tree(std::string_view bytes)
{
    std::size_t consumed = 0;
    TreeBuilder builder(&consumed);
    const CountingIterator first(bytes.data(), bytes.data(), &consumed);
    const CountingIterator last(bytes.data() + bytes.size(), bytes.data(), &consumed);
    bool ok = false;
    try {
        // With sax_parse's defaults the input is read as JSON and only whitespace may follow the
        // value, so trailing text becomes a parse fault.
        ok = nlohmann::json::sax_parse(first, last, &builder);
    } catch (const std::exception& e) {
        // An exception out of the parse is placed at the furthest byte read.
        return std::unexpected(json_fault(bytes, e.what(), consumed));
    }
    // A refusing callback that set no text, or a finished parse without a root, becomes unreadable
    // input.
    if (!ok || !builder.m_root)
        return std::unexpected(json_fault(bytes, builder.m_error.value_or("unreadable input"), builder.m_error_pos));
    return std::move(*builder.m_root);
}

// Fixed texts, also in json_value_description: the page shows them, stored logs hold them (docs/architecture.md).
std::string json_fault(std::string_view bytes, std::string_view what, std::size_t pos)
{
    pos = std::min(pos, bytes.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos; ++i)
        if (bytes[i] == '\n')
            ++line, line_start = i + 1;
    return fmt::format("{} at line {} column {}", what, line, pos - line_start);
}

std::string json_value_description(const JsonNode& n)
{
    switch (n.kind) {
    case JsonNode::Kind::null: return describe_json_value(JsonKind::null);
    case JsonNode::Kind::boolean: return describe_json_value(JsonKind::boolean, n.boolean ? "true" : "false");
    case JsonNode::Kind::integer: return describe_json_value(JsonKind::integer, std::to_string(n.integer));
    case JsonNode::Kind::unsigned_integer:
        // Signed and unsigned integers are both named integer.
        return describe_json_value(JsonKind::integer, std::to_string(n.unsigned_integer));
    case JsonNode::Kind::floating: return describe_json_value(JsonKind::floating_point, n.text);
    case JsonNode::Kind::string: return describe_json_value(JsonKind::string, n.text);
    case JsonNode::Kind::array: return describe_json_value(JsonKind::sequence);
    case JsonNode::Kind::object: return describe_json_value(JsonKind::map);
    }
    // Reached only when kind holds a value outside the enumerators.
    return "value";
}

} // namespace vellum::core::flow
