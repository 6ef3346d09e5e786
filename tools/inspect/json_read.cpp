/*
 * Frames and reads JSON on top of simdjson. FindJsonContainerEnd finds where one object or array
 * ends without parsing it, so a caller can hand simdjson just that slice and still report byte
 * offsets. The Json* helpers then pull typed numbers, text and members out of a parsed element,
 * returning false instead of throwing when the kind or range does not fit.
 */
#include "json_read.h"

#include <limits>

namespace {

constexpr std::size_t kMaxDepth = 64;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

void SkipJsonSpace(const unsigned char* data, std::size_t size, std::size_t& pos)
{
    while (pos < size && IsSpace(data[pos]))
        ++pos;
}

// Counts opening and closing brackets outside strings. For {"a":[1]} at 0 the depth goes 1, 2, 1,
// 0, and the closing brace at 8 gives end 9. A string left open or a bracket never closed runs
// into the end and yields Cut.
JsonSpan FindJsonContainerEnd(const unsigned char* data, std::size_t size, std::size_t start)
{
    JsonSpan span;
    std::size_t depth = 0;
    std::size_t pos = start;
    while (pos < size) {
        const unsigned char c = data[pos];
        if (c == '"') {
            // Only the quote matters to the framing; escapes are checked by the parser.
            ++pos;
            // A backslash skips the byte after it, so an escaped quote does not end the string; a
            // step past the end falls out as Cut.
            while (pos < size && data[pos] != '"')
                pos += data[pos] == '\\' ? 2 : 1;
            if (pos >= size)
                break;
        } else if (c == '{' || c == '[') {
            // Refused when more than kMaxDepth containers are already open.
            if (depth > kMaxDepth) {
                span.result = JsonSpan::TooDeep;
                span.offset = pos;
                return span;
            }
            ++depth;
        } else if (c == '}' || c == ']') {
            // A mismatched bracket is the parser's to report; it still ends the value.
            if (--depth == 0) {
                span.end = pos + 1;
                return span;
            }
        }
        ++pos;
    }
    span.result = JsonSpan::Cut;
    return span;
}

bool JsonU64(simdjson::dom::element value, std::uint64_t& out)
{
    // get_uint64 fails on negative, fractional or too large numbers, so only an exactly
    // representable value is stored.
    return value.is_number() && value.get_uint64().get(out) == simdjson::SUCCESS;
}

bool JsonI64(simdjson::dom::element value, std::int64_t& out)
{
    return value.is_number() && value.get_int64().get(out) == simdjson::SUCCESS;
}

bool JsonU32(simdjson::dom::element value, std::uint32_t& out)
{
    std::uint64_t wide = 0;
    // Read at 64 bits and then narrowed, so 4294967296 fails rather than wrapping to 0.
    if (!JsonU64(value, wide) || wide > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = std::uint32_t(wide);
    return true;
}

bool JsonI32(simdjson::dom::element value, std::int32_t& out)
{
    std::int64_t wide = 0;
    if (!JsonI64(value, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = std::int32_t(wide);
    return true;
}

bool JsonDouble(simdjson::dom::element value, double& out)
{
    // simdjson converts the integer kinds itself.
    return value.get_double().get(out) == simdjson::SUCCESS;
}

bool JsonText(simdjson::dom::element value, std::string& out)
{
    if (value.is_string()) {
        std::string_view text;
        if (value.get_string().get(text) != simdjson::SUCCESS)
            return false;
        out.assign(text.data(), text.size());
        return true;
    }
    if (value.is_number()) {
        out = simdjson::minify(value);
        return true;
    }
    return false;
}

bool JsonMember(simdjson::dom::element object, const char* key, simdjson::dom::element& out)
{
    simdjson::dom::object members;
    if (object.get_object().get(members) != simdjson::SUCCESS)
        return false;
    return members.at_key(key).get(out) == simdjson::SUCCESS;
}
