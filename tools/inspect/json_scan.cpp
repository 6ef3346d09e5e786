#include "json_scan.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// The top value has depth 0; a value nested inside more than 64 containers is refused.
constexpr int kMaxDepth = 64;

class Parser
{
public:
    Parser(const unsigned char* data, std::size_t size, std::size_t pos, JsonError& error)
        : m_data(data), m_size(size), m_pos(pos), m_error(error)
    {
    }

    // The end of the text is checked before the depth, so a file cut deep inside its nesting still
    // reports a truncation.
    bool Value(JsonValue& out, int depth)
    {
        SkipJsonSpace(m_data, m_size, m_pos);
        if (m_pos >= m_size)
            return Fail("the text ends where a value should start", true);
        if (depth > kMaxDepth)
            return Fail("nesting too deep", false);
        const unsigned char c = m_data[m_pos];
        if (c == '{')
            return ObjectValue(out, depth);
        if (c == '[')
            return ArrayValue(out, depth);
        if (c == '"') {
            out.type = JsonValue::String;
            return StringValue(out.text);
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return NumberValue(out);
        if (Literal("true")) {
            out.type = JsonValue::Bool;
            out.boolean = true;
            return true;
        }
        // out.boolean is left at its default, so false relies on out being a fresh value.
        if (Literal("false")) {
            out.type = JsonValue::Bool;
            return true;
        }
        if (Literal("null")) {
            out.type = JsonValue::Null;
            return true;
        }
        // Only a proper prefix of a literal that reaches the end counts as a cut: "tru" at the end
        // is a truncation, while "trux" is an unexpected character.
        if (m_pos < m_size && std::isalpha(c) && PrefixOfLiteral())
            return Fail("the text ends inside a literal", true);
        return Fail(std::string("unexpected character '") + char(c) + "'", false);
    }

    std::size_t pos() const { return m_pos; }

private:
    // Records the current position as the error offset and always returns false, so callers can
    // write return Fail(...).
    bool Fail(const std::string& message, bool atEnd)
    {
        m_error.offset = m_pos;
        m_error.message = message;
        m_error.at_end = atEnd;
        return false;
    }

    bool Literal(const char* word)
    {
        const std::size_t n = std::strlen(word);
        // The length is checked first so memcmp never reads past the data; on a mismatch the
        // position does not move.
        if (m_size - m_pos >= n && std::memcmp(m_data + m_pos, word, n) == 0) {
            m_pos += n;
            return true;
        }
        return false;
    }

    // "tr" at the very end of a file is a truncation, not garbage.
    bool PrefixOfLiteral() const
    {
        const std::size_t rest = m_size - m_pos;
        // rest below the word's length keeps full words out, since Literal already tried those;
        // with the two bytes "fa" left, "false" matches.
        for (const char* word : {"true", "false", "null"}) {
            if (rest < std::strlen(word) && std::memcmp(m_data + m_pos, word, rest) == 0)
                return true;
        }
        return false;
    }

    // Members keep their order and duplicate names are all kept; Find returns the first.
    bool ObjectValue(JsonValue& out, int depth)
    {
        out.type = JsonValue::Object;
        ++m_pos; // '{'
        SkipJsonSpace(m_data, m_size, m_pos);
        if (m_pos >= m_size)
            return Fail("the text ends inside an object", true);
        if (m_data[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipJsonSpace(m_data, m_size, m_pos);
            if (m_pos >= m_size)
                return Fail("the text ends inside an object", true);
            // Also reached after a ',', so a trailing comma before '}' fails here.
            if (m_data[m_pos] != '"')
                return Fail("expected a member name", false);
            std::string key;
            if (!StringValue(key))
                return false;
            SkipJsonSpace(m_data, m_size, m_pos);
            if (m_pos >= m_size)
                return Fail("the text ends inside an object", true);
            if (m_data[m_pos] != ':')
                return Fail("expected ':'", false);
            ++m_pos;
            JsonValue value;
            // The member's value is parsed one level deeper; its error is already set, so it is
            // passed on unchanged.
            if (!Value(value, depth + 1))
                return false;
            out.members.emplace_back(std::move(key), std::move(value));
            SkipJsonSpace(m_data, m_size, m_pos);
            if (m_pos >= m_size)
                return Fail("the text ends inside an object", true);
            if (m_data[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_data[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            return Fail("expected ',' or '}'", false);
        }
    }

    bool ArrayValue(JsonValue& out, int depth)
    {
        out.type = JsonValue::Array;
        ++m_pos; // '['
        SkipJsonSpace(m_data, m_size, m_pos);
        if (m_pos >= m_size)
            return Fail("the text ends inside an array", true);
        if (m_data[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            JsonValue value;
            // A trailing comma as in "[1,]" fails inside Value on the ']'.
            if (!Value(value, depth + 1))
                return false;
            out.items.push_back(std::move(value));
            SkipJsonSpace(m_data, m_size, m_pos);
            if (m_pos >= m_size)
                return Fail("the text ends inside an array", true);
            if (m_data[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_data[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            return Fail("expected ',' or ']'", false);
        }
    }

    // Appends decoded text to out; bytes from 0x20 up, including non-ASCII ones, are copied
    // unchanged and are not checked as UTF-8.
    bool StringValue(std::string& out)
    {
        ++m_pos; // opening quote
        while (m_pos < m_size) {
            const unsigned char c = m_data[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c < 0x20)
                return Fail("control character inside a string", false);
            if (c == '\\') {
                // A backslash as the last byte falls through to the truncation error below.
                if (m_pos + 1 >= m_size)
                    break;
                const unsigned char e = m_data[m_pos + 1];
                if (e == 'u') {
                    if (!Utf16Escape(out))
                        return false;
                    continue;
                }
                const char* const kFrom = "\"\\/bfnrt";
                const char* const kTo = "\"\\/\b\f\n\r\t";
                // strchr would find the table's own terminator for a zero byte, so zero is ruled
                // out first.
                const char* found = e != 0 ? std::strchr(kFrom, e) : nullptr;
                if (found == nullptr)
                    return Fail("invalid escape in a string", false);
                // The two tables line up by index: 'n' is at 5 in kFrom, which gives kTo[5], a
                // line feed.
                out.push_back(kTo[found - kFrom]);
                m_pos += 2;
                continue;
            }
            out.push_back(char(c));
            ++m_pos;
        }
        return Fail("the text ends inside a string", true);
    }

    // The four hex digits of the escape starting at `at`; false with the error set otherwise.
    bool Hex4(std::size_t at, std::uint32_t& unit)
    {
        // at is the backslash, so the escape needs six bytes, with the digits at at+2 to at+5.
        if (at + 6 > m_size)
            return Fail("the text ends inside a string", true);
        unit = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            const unsigned char h = m_data[i];
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return Fail("invalid escape in a string", false);
            // Digits are folded in order: "00e9" gives 0xe9.
            unit = unit * 16 + std::uint32_t(digit);
        }
        return true;
    }

    // A u-escape, or a pair of them for a character beyond the first 65536, as UTF-8.
    bool Utf16Escape(std::string& out)
    {
        std::uint32_t code = 0;
        if (!Hex4(m_pos, code))
            return false;
        m_pos += 6;
        if (code >= 0xdc00 && code <= 0xdfff)
            return Fail("unpaired surrogate in a string", false);
        if (code >= 0xd800 && code <= 0xdbff) {
            std::uint32_t low = 0;
            // When the data ends here, Hex4 below reports the truncation; only bytes that are
            // present and are not another u-escape make the pair invalid.
            if (m_pos + 1 < m_size && (m_data[m_pos] != '\\' || m_data[m_pos + 1] != 'u'))
                return Fail("unpaired surrogate in a string", false);
            if (!Hex4(m_pos, low))
                return false;
            if (low < 0xdc00 || low > 0xdfff)
                return Fail("unpaired surrogate in a string", false);
            m_pos += 6;
            // For the pair d83d and de00 this gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        // Encodes the code point as UTF-8 in one to four bytes; 0xe9 becomes c3 a9.
        if (code < 0x80) {
            out.push_back(char(code));
        } else if (code < 0x800) {
            out.push_back(char(0xc0 | (code >> 6)));
            out.push_back(char(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out.push_back(char(0xe0 | (code >> 12)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(char(0x80 | (code & 0x3f)));
        } else {
            out.push_back(char(0xf0 | (code >> 18)));
            out.push_back(char(0x80 | ((code >> 12) & 0x3f)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(char(0x80 | (code & 0x3f)));
        }
        return true;
    }

    bool NumberValue(JsonValue& out)
    {
        const std::size_t start = m_pos;
        if (m_data[m_pos] == '-')
            ++m_pos;
        while (m_pos < m_size) {
            const unsigned char c = m_data[m_pos];
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')
                ++m_pos;
            else
                break;
        }
        out.type = JsonValue::Number;
        out.text.assign(reinterpret_cast<const char*>(m_data + start), m_pos - start);
        double check = 0.0;
        JsonValue probe;
        probe.text = out.text;
        if (!probe.ToDouble(check)) {
            // A number cut by the end of the file is a truncation.
            const bool atEnd = m_pos >= m_size;
            // The position goes back to the number's first byte so the error points at the whole
            // number; atEnd is taken before that, while the position still tells whether the run
            // reached the end.
            m_pos = start;
            return Fail("malformed number", atEnd);
        }
        return true;
    }

    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_pos;
    JsonError& m_error;
};

} // namespace

void SkipJsonSpace(const unsigned char* data, std::size_t size, std::size_t& pos)
{
    while (pos < size && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\r' || data[pos] == '\n'))
        ++pos;
}

// pos is written only on success; on failure it still holds the start, and error holds where
// parsing stopped.
bool ParseJsonValue(const unsigned char* data, std::size_t size, std::size_t& pos,
                    JsonValue& out, JsonError& error)
{
    Parser parser(data, size, pos, error);
    if (!parser.Value(out, 0))
        return false;
    pos = parser.pos();
    return true;
}

// Linear search in member order; the first member with the key wins.
const JsonValue* JsonValue::Find(const std::string& key) const
{
    for (const auto& member : members) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

bool JsonValue::ToU64(std::uint64_t& out) const
{
    if (type != Number || text.empty())
        return false;
    const char* end = text.data() + text.size();
    // The whole text must be consumed, so "-1", "1.5" and "1e3" all fail, as does a value beyond
    // the 64-bit range.
    const auto res = std::from_chars(text.data(), end, out);
    return res.ec == std::errc() && res.ptr == end;
}

bool JsonValue::ToI64(std::int64_t& out) const
{
    if (type != Number || text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, out);
    return res.ec == std::errc() && res.ptr == end;
}

// Does not check the type; it needs only non-empty text.
bool JsonValue::ToDouble(double& out) const
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, out);
    // Out-of-range magnitudes still count as numbers; the caller judges the value.
    return (res.ec == std::errc() || res.ec == std::errc::result_out_of_range) && res.ptr == end;
}
