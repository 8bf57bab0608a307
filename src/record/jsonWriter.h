// jsonWriter: JSON text built by hand, for the run record and the events.
// A dozen fixed keys in a fixed order need no library, and writing the keys
// in sequence is what keeps their order. Numbers are formatted without the
// C library's floating-point conversions, so that a locale with a decimal
// comma cannot break a line.
//
// Texts from outside may hold any bytes: jsonWriter_appendString makes
// valid JSON in valid UTF-8 of them whatever they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends text to out as a JSON string, quotes included. The quote and the
// backslash are escaped with a backslash; every control character (U+0000
// to U+001F, U+007F and U+0080 to U+009F) is written as \u00XX; everything
// else that is valid UTF-8 passes unchanged. Bytes that are not valid UTF-8
// become U+FFFD, one for each maximal part of an ill-formed sequence.
void jsonWriter_appendString(std::string *out, std::string_view text);

// Milliseconds as seconds with three decimals ("12.346"), by integer
// arithmetic; a negative or undefined time is written as 0.000.
void jsonWriter_appendSeconds(std::string *out, double seconds);

// Bytes as lowercase hexadecimal digits, two per byte, without separators.
void jsonWriter_appendHex(std::string *out, const uint8_t *bytes, size_t count);

// One JSON object as it is written into a text that the caller owns (and
// that outlives the object): each member call puts the comma before every
// member but the first, then the key and the value; end() closes it.
class JsonObject {
public:
    explicit JsonObject(std::string *out) : out_(out) { out_->push_back('{'); }
    void end() { out_->push_back('}'); }

    // Writes the key; the caller writes the value into the returned text.
    std::string *key(const char *name);
    void text(const char *name, std::string_view value);
    void textOrNull(const char *name, const std::optional<std::string> &value);
    void number(const char *name, long long value);
    void number(const char *name, unsigned long long value);

private:
    std::string *out_;
    bool first_ = true;
};

// A JSON array of items, each written by `each`.
template <typename T, typename Each>
void jsonWriter_appendList(std::string *out, const std::vector<T> &items, Each each)
{
    out->push_back('[');
    for (size_t i = 0; i < items.size(); i++) {
        if (i)
            out->push_back(',');
        each(items[i]);
    }
    out->push_back(']');
}

// A JSON array of whole numbers (page numbers).
void jsonWriter_appendNumbers(std::string *out, const std::vector<uint32_t> &numbers);
