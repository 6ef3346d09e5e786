#pragma once

// JSON reading for the recorded files and run summaries, on simdjson. simdjson parses a
// whole value; what it does not do is say where a value of a recorded file ends, or
// whether bytes that stop short are a cut file or garbage. The framing below does that,
// so every error still carries a byte offset.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Moves `pos` past spaces, tabs, carriage returns and line feeds.
void SkipJsonSpace(const unsigned char* data, std::size_t size, std::size_t& pos);

struct JsonSpan
{
    enum Result { Whole, Cut, TooDeep };
    Result result = Whole;
    std::size_t end = 0;    // Whole: one past the closing bracket
    std::size_t offset = 0; // TooDeep: the bracket that opens one level too many
};

// Finds the end of the object or array that opens at `start` (strings are skipped, so
// brackets inside them do not count). Nesting deeper than 64 levels is refused.
JsonSpan FindJsonContainerEnd(const unsigned char* data, std::size_t size, std::size_t start);

// Numbers as the server writes them: unsigned and signed integers are read exactly (no
// detour through a double above 2^53).
bool JsonU64(simdjson::dom::element value, std::uint64_t& out);
bool JsonI64(simdjson::dom::element value, std::int64_t& out);
bool JsonU32(simdjson::dom::element value, std::uint32_t& out);
bool JsonI32(simdjson::dom::element value, std::int32_t& out);
bool JsonDouble(simdjson::dom::element value, double& out); // any number
// A string's text, or a number's JSON text.
bool JsonText(simdjson::dom::element value, std::string& out);
// Member `key` of an object (the first one if repeated); false when absent or not an object.
bool JsonMember(simdjson::dom::element object, const char* key, simdjson::dom::element& out);
