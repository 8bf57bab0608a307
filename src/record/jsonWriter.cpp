#include "jsonWriter.h"

#include <cmath>
#include <cstdio>

#include "textClean.h"

namespace {

void appendControl(std::string *out, unsigned code)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out->append(text);
}

} // namespace

// Invalid bytes become U+FFFD by the Unicode standard's recommended practice
// ("maximal subparts", also what Python's and the browsers' decoders do)
// rather than being dropped or escaped: the line stays valid JSON in valid
// UTF-8, a reader sees where bytes were lost, and a name that differs only
// in such bytes still reads as different from a clean one.
void jsonWriter_appendString(std::string *out, std::string_view text)
{
    out->push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        const int n = textClean_utf8Sequence(text, i);
        if (n < 0) {
            out->append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-n);
            continue;
        }
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        if (n == 1) {
            if (lead == '"' || lead == '\\') {
                out->push_back('\\');
                out->push_back(static_cast<char>(lead));
            } else if (lead < 0x20 || lead == 0x7F) {
                appendControl(out, lead);
            } else {
                out->push_back(static_cast<char>(lead));
            }
        } else if (n == 2 && lead == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls (a terminal takes U+009B as
            // the start of a control sequence when the log is shown).
            appendControl(out, static_cast<uint8_t>(text[i + 1]));
        } else {
            out->append(text.substr(i, static_cast<size_t>(n)));
        }
        i += static_cast<size_t>(n);
    }
    out->push_back('"');
}

void jsonWriter_appendSeconds(std::string *out, double seconds)
{
    long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    out->append(text);
}

void jsonWriter_appendHex(std::string *out, const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    out->reserve(out->size() + 2 * count);
    for (size_t i = 0; i < count; i++) {
        out->push_back(digits[bytes[i] >> 4]);
        out->push_back(digits[bytes[i] & 0x0F]);
    }
}

void jsonWriter_appendNumbers(std::string *out, const std::vector<uint32_t> &numbers)
{
    jsonWriter_appendList(out, numbers, [out](uint32_t n) { out->append(std::to_string(n)); });
}

std::string *JsonObject::key(const char *name)
{
    if (!first_)
        out_->push_back(',');
    first_ = false;
    out_->push_back('"');
    out_->append(name);
    out_->append("\":");
    return out_;
}

void JsonObject::text(const char *name, std::string_view value)
{
    jsonWriter_appendString(key(name), value);
}

void JsonObject::textOrNull(const char *name, const std::optional<std::string> &value)
{
    if (value)
        text(name, *value);
    else
        key(name)->append("null");
}

void JsonObject::number(const char *name, long long value)
{
    key(name)->append(std::to_string(value));
}

void JsonObject::number(const char *name, unsigned long long value)
{
    key(name)->append(std::to_string(value));
}
