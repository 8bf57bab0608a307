// A strict JSON reader for the tests: reads one JSON value (RFC 8259) back
// into a tree that keeps an object's keys in their order, and refuses what
// a lenient reader would let through (raw control characters, lone
// surrogates, invalid UTF-8), so that a test of the run record or the
// events sees exactly what a strict consumer would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvjson {

// A JSON value as read back; an object keeps its keys in their order.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    std::string text; // Number: as written; String: the decoded UTF-8
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        for (const auto &m : members)
            k.push_back(m.first);
        return k;
    }
    // The member's value; a failure and a null value when it is missing.
    const Json &operator[](const std::string &key) const
    {
        static const Json missing;
        for (const auto &m : members)
            if (m.first == key)
                return m.second;
        ADD_FAILURE() << "no key " << key;
        return missing;
    }
};

// Reads exactly one JSON value (RFC 8259) and nothing after it; refuses raw
// control characters in strings, lone surrogates, and bytes that are not
// valid UTF-8 (decoded here by code point ranges, not by the writer's
// table).
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    bool read(Json *out)
    {
        if (!value(out, 0))
            return false;
        space();
        return i_ == s_.size() || fail("text after the value");
    }
    std::string error;

private:
    bool fail(const std::string &why)
    {
        if (error.empty())
            error = why + " at byte " + std::to_string(i_);
        return false;
    }
    void space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            i_++;
    }
    bool eat(char c)
    {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    bool word(const char *w)
    {
        std::string_view v(w);
        if (s_.substr(i_, v.size()) != v)
            return fail("bad literal");
        i_ += v.size();
        return true;
    }

    bool value(Json *out, int depth)
    {
        if (depth > 32)
            return fail("too deep");
        space();
        if (i_ >= s_.size())
            return fail("end of text");
        const char c = s_[i_];
        if (c == '{') {
            out->kind = Json::Object;
            i_++;
            if (eat('}'))
                return true;
            do {
                std::string key;
                Json v;
                space();
                if (!string(&key) || !eat(':') || !value(&v, depth + 1))
                    return fail("bad member");
                out->members.emplace_back(key, v);
            } while (eat(','));
            return eat('}') || fail("no }");
        }
        if (c == '[') {
            out->kind = Json::Array;
            i_++;
            if (eat(']'))
                return true;
            do {
                Json v;
                if (!value(&v, depth + 1))
                    return false;
                out->items.push_back(v);
            } while (eat(','));
            return eat(']') || fail("no ]");
        }
        if (c == '"') {
            out->kind = Json::String;
            return string(&out->text);
        }
        if (c == 't' || c == 'f') {
            out->kind = Json::Bool;
            out->boolean = c == 't';
            return word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out->kind = Json::Null;
            return word("null");
        }
        out->kind = Json::Number;
        return number(&out->text);
    }

    bool digits()
    {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            i_++;
        return i_ > start;
    }
    bool number(std::string *out)
    {
        const size_t start = i_;
        if (s_[i_] == '-')
            i_++;
        if (i_ < s_.size() && s_[i_] == '0')
            i_++;
        else if (!digits())
            return fail("bad number");
        if (i_ < s_.size() && s_[i_] == '.' && (++i_, !digits()))
            return fail("bad fraction");
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            i_++;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                i_++;
            if (!digits())
                return fail("bad exponent");
        }
        *out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    static void putUtf8(std::string *out, uint32_t cp)
    {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    bool hex4(uint32_t *cp)
    {
        if (i_ + 4 > s_.size())
            return fail("short \\u");
        *cp = 0;
        for (int k = 0; k < 4; k++) {
            const char h = s_[i_++];
            const int d = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (d < 0)
                return fail("bad \\u digit");
            *cp = *cp * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }
    // One raw UTF-8 character at i_, checked by the code point it encodes.
    bool rawCharacter(std::string *out)
    {
        const uint8_t lead = static_cast<uint8_t>(s_[i_]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                         : (lead >> 3) == 0x1E                   ? 4
                                                                                 : 0;
        if (length == 0 || i_ + static_cast<size_t>(length) > s_.size())
            return fail("not UTF-8");
        uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
        for (int k = 1; k < length; k++) {
            const uint8_t b = static_cast<uint8_t>(s_[i_ + static_cast<size_t>(k)]);
            if ((b & 0xC0) != 0x80)
                return fail("not UTF-8");
            cp = cp << 6 | (b & 0x3Fu);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return fail("not UTF-8 (overlong, surrogate or too high)");
        if (cp < 0x20)
            return fail("raw control character");
        out->append(s_.substr(i_, static_cast<size_t>(length)));
        i_ += static_cast<size_t>(length);
        return true;
    }
    bool string(std::string *out)
    {
        if (i_ >= s_.size() || s_[i_] != '"')
            return fail("no string");
        i_++;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] != '\\') {
                if (!rawCharacter(out))
                    return false;
                continue;
            }
            if (++i_ >= s_.size())
                return fail("end in escape");
            const char e = s_[i_++];
            const std::string_view simple = "\"\\/bfnrt";
            const char meaning[] = "\"\\/\b\f\n\r\t";
            if (size_t k = simple.find(e); k != std::string_view::npos) {
                out->push_back(meaning[k]);
                continue;
            }
            uint32_t cp = 0; // set by hex4; GCC at -O2 cannot tell
            if (e != 'u' || !hex4(&cp))
                return fail("bad escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t low = 0;
                if (s_.substr(i_, 2) != "\\u" || (i_ += 2, !hex4(&low)) || low < 0xDC00 ||
                    low > 0xDFFF)
                    return fail("lone surrogate");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return fail("lone surrogate");
            }
            putUtf8(out, cp);
        }
        if (i_ >= s_.size())
            return fail("unterminated string");
        i_++;
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// The value of one line of JSON; a test failure when it is none.
inline Json parse(const std::string &line)
{
    Json j;
    JsonReader reader(line);
    EXPECT_TRUE(reader.read(&j)) << reader.error << " in " << line;
    return j;
}

// A text member, or null where the text is absent.
inline void expectText(const Json &j, const std::optional<std::string> &text)
{
    if (!text) {
        EXPECT_EQ(j.kind, Json::Null);
        return;
    }
    EXPECT_EQ(j.kind, Json::String);
    EXPECT_EQ(j.text, *text);
}

// The keys of a run record, in their order (a log's line has "prev" after
// them: withoutPrev).
inline const std::vector<std::string> kRecordKeys = {
    "time", "program", "version", "host",  "unit",    "link",       "erase",
    "images", "result", "exit",   "error", "seconds", "errorImage"};

// The keys of an image of the record, in their order.
inline const std::vector<std::string> kImageKeys = {"file",    "bytes",    "sha256",
                                                    "address", "verified", "data"};

// A log's line without the "prev" member that the log's writer puts last
// (the record as runRecord_json wrote it), and that member's digest in
// *prev ("" when the line has none).
inline std::string withoutPrev(const std::string &line, std::string *prev = nullptr)
{
    const std::string key = ",\"prev\":\"";
    const size_t tail = key.size() + 64 + 2; // the digest, the quote and the brace
    std::string digest;
    std::string record = line;
    if (line.size() > tail && line.compare(line.size() - tail, key.size(), key) == 0 &&
        line.compare(line.size() - 2, 2, "\"}") == 0) {
        digest = line.substr(line.size() - 66, 64);
        record = line.substr(0, line.size() - tail) + "}";
    }
    if (prev != nullptr)
        *prev = digest;
    return record;
}

} // namespace kvjson
