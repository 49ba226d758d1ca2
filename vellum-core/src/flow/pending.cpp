#include "flow/pending.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_text.h"
#include "flow/request.h"
#include "flow/submitted_request.h"

namespace vellum::core::flow {

namespace {

// --- RFC 3339 ------------------------------------------------------------------------------

constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view too_long = "trailing input";
constexpr std::string_view out_of_range = "input is out of range";

using ParseStep = std::expected<void, std::string_view>;

class Scanner {
public:
    explicit Scanner(std::string_view s) : m_s(s) {}
    [[nodiscard]] bool empty() const { return m_s.empty(); }
    [[nodiscard]] char peek() const { return m_s.front(); }
    void skip(std::size_t n) { m_s.remove_prefix(n); }
    [[nodiscard]] std::string_view rest() const { return m_s; }

    // Exactly `digits` decimal digits.
    std::expected<int, std::string_view> number(std::size_t digits)
    {
        if (m_s.size() < digits)
            return std::unexpected(too_short);
        int n = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = m_s[i];
            if (c < '0' || c > '9')
                return std::unexpected(invalid);
            n = n * 10 + (c - '0');
        }
        m_s.remove_prefix(digits);
        return n;
    }
    ParseStep expect(char c)
    {
        if (m_s.empty())
            return std::unexpected(too_short);
        if (m_s.front() != c)
            return std::unexpected(invalid);
        m_s.remove_prefix(1);
        return {};
    }

private:
    std::string_view m_s;
};

#define VELLUM_SCAN(var, expr)                                                                      \
    auto var##_r = (expr);                                                                          \
    if (!var##_r)                                                                                   \
        return std::unexpected(std::string(var##_r.error()));                                       \
    const int var = *var##_r

#define VELLUM_SCAN_STEP(expr)                                                                      \
    if (auto step_r = (expr); !step_r)                                                              \
    return std::unexpected(std::string(step_r.error()))

// --- JSON tree with positions ----------------------------------------------------------------

// Counts how far the JSON lexer has read, so that faults can be placed at a line and column.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char* base, std::size_t* consumed) : m_p(p), m_base(base), m_consumed(consumed) {}
    reference operator*() const { return *m_p; }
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
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.m_p == b.m_p; }

private:
    const char* m_p = nullptr;
    const char* m_base = nullptr;
    std::size_t* m_consumed = nullptr;
};

struct Member;

struct Node {
    enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text; // string value, or the raw text of a floating-point number
    std::vector<Node> items;
    std::vector<Member> members;
    std::size_t pos = 0; // input read when the value (or its opening token) was seen
    std::size_t end_pos = 0; // containers: input read at the closing token
};

struct Member {
    std::string key;
    std::size_t pos = 0;
    Node value;
};

constexpr std::size_t max_depth = 128;

class TreeBuilder {
public:
    explicit TreeBuilder(const std::size_t* consumed) : m_consumed(consumed) {}

    bool null() { return add(make(Node::Kind::null)); }
    bool boolean(bool v)
    {
        Node n = make(Node::Kind::boolean);
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(nlohmann::json::number_integer_t v)
    {
        Node n = make(Node::Kind::integer);
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t v)
    {
        Node n = make(Node::Kind::unsigned_integer);
        n.unsigned_integer = v;
        return add(std::move(n));
    }
    bool number_float(nlohmann::json::number_float_t, const std::string& raw)
    {
        Node n = make(Node::Kind::floating);
        n.text = raw;
        return add(std::move(n));
    }
    bool string(std::string& v)
    {
        Node n = make(Node::Kind::string);
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Kind::object); }
    bool start_array(std::size_t) { return open(Node::Kind::array); }
    bool key(std::string& k)
    {
        m_keys.push_back({std::move(k), *m_consumed, {}});
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <description>"
        std::string what = e.what();
        if (const auto column = what.find("column "); column != std::string::npos)
            if (const auto colon = what.find(": ", column); colon != std::string::npos)
                what.erase(0, colon + 2);
        m_error = what;
        m_error_pos = *m_consumed;
        return false;
    }

    std::optional<std::string> m_error;
    std::size_t m_error_pos = 0;
    std::optional<Node> m_root;

private:
    Node make(Node::Kind kind) const
    {
        Node n;
        n.kind = kind;
        n.pos = *m_consumed;
        return n;
    }
    bool open(Node::Kind kind)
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
        Node n = std::move(m_stack.back());
        m_stack.pop_back();
        n.end_pos = *m_consumed;
        return add(std::move(n));
    }
    bool add(Node n)
    {
        if (m_stack.empty()) {
            m_root = std::move(n);
        } else if (m_stack.back().kind == Node::Kind::array) {
            m_stack.back().items.push_back(std::move(n));
        } else {
            Member m = std::move(m_keys.back());
            m_keys.pop_back();
            m.value = std::move(n);
            m_stack.back().members.push_back(std::move(m));
        }
        return true;
    }

    const std::size_t* m_consumed;
    std::vector<Node> m_stack;
    std::vector<Member> m_keys;
};

// A well-formed sidecar whose values are still to be checked.
struct RawSidecar {
    SidecarRecord record;
    std::uint32_t version = 0;
    std::string environment;
    std::string created_at;
};

// Reads the JSON and its shape; faults carry the place where they were found.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    std::expected<RawSidecar, std::string> read()
    {
        std::size_t consumed = 0;
        TreeBuilder builder(&consumed);
        const CountingIterator first(m_bytes.data(), m_bytes.data(), &consumed);
        const CountingIterator last(m_bytes.data() + m_bytes.size(), m_bytes.data(), &consumed);
        bool ok = false;
        try {
            ok = nlohmann::json::sax_parse(first, last, &builder);
        } catch (const std::exception& e) {
            return fault(e.what(), consumed);
        }
        if (!ok || !builder.m_root)
            return fault(builder.m_error.value_or("unreadable input"), builder.m_error_pos);
        return record(*builder.m_root);
    }

private:
    using Fault = std::unexpected<std::string>;

    Fault fault(std::string_view what, std::size_t pos) const
    {
        pos = std::min(pos, m_bytes.size());
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < pos; ++i)
            if (m_bytes[i] == '\n')
                ++line, line_start = i + 1;
        return Fault(fmt::format("{} at line {} column {}", what, line, pos - line_start));
    }

    static std::string unexpected(const Node& n)
    {
        switch (n.kind) {
        case Node::Kind::null: return "null";
        case Node::Kind::boolean: return fmt::format("boolean `{}`", n.boolean);
        case Node::Kind::integer: return fmt::format("integer `{}`", n.integer);
        case Node::Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_integer);
        case Node::Kind::floating: return fmt::format("floating point `{}`", n.text);
        case Node::Kind::string: return "string " + debug_quoted(n.text);
        case Node::Kind::array: return "sequence";
        case Node::Kind::object: return "map";
        }
        return "value";
    }

    Fault wrong_type(const Node& n, std::string_view expected) const
    {
        return fault(fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n.pos);
    }

    std::expected<std::string, std::string> text(const Node& n) const
    {
        if (n.kind != Node::Kind::string)
            return wrong_type(n, "a string");
        return n.text;
    }

    std::expected<std::uint32_t, std::string> u32(const Node& n) const
    {
        if (n.kind == Node::Kind::unsigned_integer) {
            if (n.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
                return fault(fmt::format("invalid value: integer `{}`, expected u32", n.unsigned_integer), n.pos);
            return static_cast<std::uint32_t>(n.unsigned_integer);
        }
        if (n.kind == Node::Kind::integer) {
            if (n.integer < 0 || n.integer > std::numeric_limits<std::uint32_t>::max())
                return fault(fmt::format("invalid value: integer `{}`, expected u32", n.integer), n.pos);
            return static_cast<std::uint32_t>(n.integer);
        }
        return wrong_type(n, "u32");
    }

    std::expected<std::optional<bool>, std::string> optional_bool(const Node& n) const
    {
        if (n.kind == Node::Kind::null)
            return std::nullopt;
        if (n.kind != Node::Kind::boolean)
            return wrong_type(n, "a boolean");
        return n.boolean;
    }

    std::expected<std::optional<std::string>, std::string> optional_text(const Node& n) const
    {
        if (n.kind == Node::Kind::null)
            return std::nullopt;
        return text(n);
    }

    using FieldReader = std::function<std::expected<void, std::string>(const Node&)>;

    // Reads a record from an object (by key; unknown keys skipped, duplicates refused) or an
    // array (values in key order), each value as it comes, then checks for missing fields.
    // `required[i]` false: the field may be missing.
    template <std::size_t N>
    std::expected<void, std::string> fields(const Node& n, const std::array<std::string_view, N>& keys,
                                            const std::array<bool, N>& required, std::string_view type,
                                            const std::array<FieldReader, N>& readers) const
    {
        if (n.kind == Node::Kind::array) {
            std::size_t needed = N;
            while (needed > 0 && !required[needed - 1])
                --needed;
            for (std::size_t i = 0; i < std::min(n.items.size(), N); ++i)
                VELLUM_TRY(readers[i](n.items[i]));
            if (n.items.size() < needed || n.items.size() > N)
                return fault(fmt::format("invalid length {}, expected {} with {} elements", n.items.size(), type, N),
                             n.end_pos);
            return {};
        }
        if (n.kind != Node::Kind::object)
            return wrong_type(n, type);
        std::array<bool, N> seen{};
        for (const Member& m : n.members) {
            const auto it = std::find(keys.begin(), keys.end(), m.key);
            if (it == keys.end())
                continue;
            const auto i = static_cast<std::size_t>(it - keys.begin());
            if (seen[i])
                return fault(fmt::format("duplicate field `{}`", m.key), m.pos);
            seen[i] = true;
            VELLUM_TRY(readers[i](m.value));
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && required[i])
                return fault(fmt::format("missing field `{}`", keys[i]), n.end_pos);
        return {};
    }

    template <class T, class Convert>
    FieldReader into(T& target, Convert convert) const
    {
        return [this, &target, convert](const Node& v) -> std::expected<void, std::string> {
            target = VELLUM_TRY((this->*convert)(v));
            return {};
        };
    }

    std::expected<AntiPatternWarning, std::string> warning(const Node& n) const
    {
        static constexpr std::array<std::string_view, 3> keys{"code", "message", "parameter"};
        AntiPatternWarning w;
        VELLUM_TRY(fields<3>(n, keys, {true, true, false}, "struct AntiPatternWarning",
                             {into(w.code, &Reader::text), into(w.message, &Reader::text),
                              into(w.parameter, &Reader::optional_text)}));
        return w;
    }

    std::expected<std::vector<AntiPatternWarning>, std::string> warnings(const Node& n) const
    {
        if (n.kind != Node::Kind::array)
            return wrong_type(n, "a sequence");
        std::vector<AntiPatternWarning> out;
        for (const Node& w : n.items)
            out.push_back(VELLUM_TRY(warning(w)));
        return out;
    }

    std::expected<RawSidecar, std::string> record(const Node& root) const
    {
        static constexpr std::array<std::string_view, 10> keys{
            "version", "common_name", "ssin", "last_name", "first_names", "public_key_identifier",
            "automatically_validated", "environment", "created_at", "warnings"};
        RawSidecar raw;
        SidecarRecord& r = raw.record;
        VELLUM_TRY(fields<10>(root, keys, {true, true, true, true, true, true, false, true, true, false},
                              "struct SidecarFile",
                              {into(raw.version, &Reader::u32), into(r.common_name, &Reader::text),
                               into(r.ssin, &Reader::text), into(r.last_name, &Reader::text),
                               into(r.first_names, &Reader::text), into(r.public_key_identifier, &Reader::text),
                               into(r.automatically_validated, &Reader::optional_bool),
                               into(raw.environment, &Reader::text), into(raw.created_at, &Reader::text),
                               into(r.warnings, &Reader::warnings)}));
        return raw;
    }

    std::string_view m_bytes;
};

} // namespace

std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view input)
{
    Scanner s(input);
    VELLUM_SCAN(year, s.number(4));
    VELLUM_SCAN_STEP(s.expect('-'));
    VELLUM_SCAN(month, s.number(2));
    if (month < 1 || month > 12)
        return std::unexpected(std::string(out_of_range));
    VELLUM_SCAN_STEP(s.expect('-'));
    VELLUM_SCAN(day, s.number(2));
    if (day < 1 || day > 31)
        return std::unexpected(std::string(out_of_range));
    if (s.empty())
        return std::unexpected(std::string(too_short));
    if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ')
        return std::unexpected(std::string(invalid));
    s.skip(1);
    VELLUM_SCAN(hour, s.number(2));
    if (hour > 23)
        return std::unexpected(std::string(out_of_range));
    VELLUM_SCAN_STEP(s.expect(':'));
    VELLUM_SCAN(minute, s.number(2));
    if (minute > 59)
        return std::unexpected(std::string(out_of_range));
    VELLUM_SCAN_STEP(s.expect(':'));
    VELLUM_SCAN(second, s.number(2));
    if (second > 60)
        return std::unexpected(std::string(out_of_range));

    std::int64_t nanos = 0;
    if (!s.empty() && s.peek() == '.') {
        s.skip(1);
        std::size_t digits = 0;
        while (!s.empty() && s.peek() >= '0' && s.peek() <= '9') {
            if (digits < 9)
                nanos = nanos * 10 + (s.peek() - '0');
            ++digits;
            s.skip(1);
        }
        if (digits == 0)
            return std::unexpected(std::string(s.empty() ? too_short : invalid));
        for (std::size_t i = digits; i < 9; ++i)
            nanos *= 10;
    }

    int offset_seconds = 0;
    if (s.empty())
        return std::unexpected(std::string(too_short));
    if (s.peek() == 'Z' || s.peek() == 'z') {
        s.skip(1);
    } else {
        bool negative = false;
        if (s.peek() == '+') {
            s.skip(1);
        } else if (s.peek() == '-') {
            negative = true;
            s.skip(1);
        } else if (s.rest().starts_with("\u2212")) {
            negative = true;
            s.skip(3);
        } else {
            return std::unexpected(std::string(invalid));
        }
        VELLUM_SCAN(offset_hours, s.number(2));
        VELLUM_SCAN_STEP(s.expect(':'));
        if (s.rest().size() < 2)
            return std::unexpected(std::string(too_short));
        const char m1 = s.rest()[0];
        const char m2 = s.rest()[1];
        if (m1 >= '6' && m1 <= '9' && m2 >= '0' && m2 <= '9')
            return std::unexpected(std::string(out_of_range));
        VELLUM_SCAN(offset_minutes, s.number(2));
        if (offset_hours > 23)
            return std::unexpected(std::string(out_of_range));
        offset_seconds = (offset_hours * 60 + offset_minutes) * 60 * (negative ? -1 : 1);
    }
    if (!s.empty())
        return std::unexpected(std::string(too_long));

    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok())
        return std::unexpected(std::string(out_of_range));
    // A leap second (hh:mm:60) is the last second of its minute, one second long.
    const std::int64_t local_seconds = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 +
                                       hour * 3600 + minute * 60 + std::min(second, 59);
    const std::int64_t utc_seconds = local_seconds - offset_seconds;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 2;
    if (utc_seconds > limit || utc_seconds < -limit)
        return std::unexpected(std::string(out_of_range));
    const std::int64_t extra = second == 60 ? 1'000'000'000 : 0;
    return UtcInstant{nanoseconds{utc_seconds * 1'000'000'000 + nanos + extra}};
}

std::string rfc3339_utc(UtcInstant instant)
{
    using namespace std::chrono;
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const auto in_day = instant - day;
    const auto secs = duration_cast<seconds>(in_day).count();
    const auto nanos = (in_day - seconds{secs}).count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secs / 3600,
                                  secs / 60 % 60, secs % 60);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

Result<std::string> write_sidecar_json(const SidecarRecord& record)
{
    using Json = nlohmann::ordered_json;
    Json doc = Json::object();
    doc["version"] = sidecar_format_version;
    doc["common_name"] = record.common_name;
    doc["ssin"] = record.ssin;
    doc["last_name"] = record.last_name;
    doc["first_names"] = record.first_names;
    doc["public_key_identifier"] = record.public_key_identifier;
    doc["automatically_validated"] = record.automatically_validated ? Json(*record.automatically_validated) : Json(nullptr);
    doc["environment"] = environment_name(record.environment);
    doc["created_at"] = rfc3339_utc(record.created_at);
    Json warnings = Json::array();
    for (const AntiPatternWarning& w : record.warnings) {
        Json item = Json::object();
        item["code"] = w.code;
        item["message"] = w.message;
        item["parameter"] = w.parameter ? Json(*w.parameter) : Json(nullptr);
        warnings.push_back(std::move(item));
    }
    doc["warnings"] = std::move(warnings);
    try {
        return doc.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(CoreError::io(fmt::format("pending request: cannot serialize: {}", e.what())));
    }
}

Result<SidecarRecord> read_sidecar_json(std::string_view bytes)
{
    auto raw = Reader(bytes).read();
    if (!raw)
        return std::unexpected(CoreError::io("pending request: unreadable JSON: " + raw.error()));
    if (raw->version != sidecar_format_version)
        return std::unexpected(CoreError::io(fmt::format("pending request: unsupported format version {} (expected {})",
                                                         raw->version, sidecar_format_version)));
    const auto environment = environment_from_name(raw->environment);
    if (!environment)
        return std::unexpected(
            CoreError::io(fmt::format("pending request: unknown environment {}", debug_quoted(raw->environment))));
    auto created_at = parse_rfc3339(raw->created_at);
    if (!created_at)
        return std::unexpected(CoreError::io(fmt::format("pending request: bad created_at: {}", created_at.error())));
    SidecarRecord record = std::move(raw->record);
    record.environment = *environment;
    record.created_at = *created_at;
    return record;
}

std::vector<AntiPatternWarning> clone_warnings(const std::vector<AntiPatternWarning>& warnings)
{
    std::vector<AntiPatternWarning> out;
    out.reserve(warnings.size());
    for (const AntiPatternWarning& w : warnings)
        out.push_back(AntiPatternWarning{w.code, w.message, w.parameter});
    return out;
}

SidecarRecord sidecar_record_from_submitted(const SubmittedRequest& request)
{
    SidecarRecord r;
    r.common_name = request.common_name;
    r.ssin = request.identity.ssin;
    r.last_name = request.identity.last_name;
    r.first_names = request.identity.first_names;
    r.public_key_identifier = request.public_key_identifier;
    r.warnings = clone_warnings(request.warnings);
    r.created_at = request.created_at;
    r.environment = request.environment;
    r.automatically_validated = request.automatically_validated;
    return r;
}

CertificateFetch make_certificate_fetch(const SubmittedRequest& request)
{
    return CertificateFetch{request.public_key_identifier, clone_warnings(request.warnings), request.key};
}

} // namespace vellum::core::flow
