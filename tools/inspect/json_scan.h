#pragma once

// A small JSON reader for the recorded files and run summaries. Numbers keep their
// text, so 64-bit timestamps and counters are read exactly (a double would round them
// above 2^53).
// Every error carries the byte offset where the text stops making sense.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct JsonValue
{
    enum Type { Null, Bool, Number, String, Array, Object };
    Type type = Null;
    bool boolean = false;
    std::string text; // number text, or the decoded string (UTF-8)
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    const JsonValue* Find(const std::string& key) const;
    bool ToU64(std::uint64_t& out) const;
    bool ToI64(std::int64_t& out) const;
    bool ToDouble(double& out) const;
};

struct JsonError
{
    std::size_t offset = 0;
    std::string message;
    bool at_end = false; // the text ended inside the value (a truncated file)
};

// Parses one value starting at `pos` (after leading white space). On success `pos` is
// just past the value. Nesting deeper than 64 levels is refused.
bool ParseJsonValue(const unsigned char* data, std::size_t size, std::size_t& pos,
                    JsonValue& out, JsonError& error);

// Moves `pos` past spaces, tabs, carriage returns and line feeds.
void SkipJsonSpace(const unsigned char* data, std::size_t size, std::size_t& pos);
