/*
 * Turns a small TOML description of a data block into checked fields and then into the block's
 * bytes. dataLayout_load reads a file and hands its text to dataLayout_parse, where TomlReader
 * splits it into tables, checkField makes a field of each [[field]] table, and the final checks
 * compare the fields with the block and with one another. dataLayout_render takes such a layout
 * plus the values of one unit, writes the data fields first and the checksums last. It relies on
 * the sizes and ranges that the parse has checked, so a layout must have passed dataLayout_parse
 * before it is rendered.
 */
#include "dataLayout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sha256.h"

namespace {

// ---------------------------------------------------------------------------
// The TOML subset

struct TomlValue {
    enum Kind { Int, Str, Bool, IntArray };
    Kind kind = Int;
    // Holds the value of an Int and also of a Bool (1 or 0), so a reader must test kind first:
    // Checker::number refuses true where a number is needed because the kind is Bool, although
    // number is 1.
    int64_t number = 0;
    std::string text;
    std::vector<int64_t> numbers;
    int line = 0;
};

// Keys in the order the file gives them (few per table: a list is enough).
using TomlTable = std::vector<std::pair<std::string, TomlValue>>;

// The keys that stand before the first [[field]] line are in top; later ones belong to the field
// table opened last, so address, size and fill must come first in the text.
struct TomlFile {
    TomlTable top;
    std::vector<TomlTable> fields;
};

// The pointer leads into the table's own storage, so it holds only until the table grows or goes
// away; nullptr means that the key is absent, which callers treat as "use the default" or pass on
// to Checker, which refuses it.
const TomlValue *find(const TomlTable &table, const std::string &key)
{
    for (const auto &kv : table)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

// A one-pass reader over the text with a single position. pos_ never passes the end of the text
// while reading goes on, which matters because text_.compare throws for a start beyond the end.
// The text and the message string are held by reference and pointer, so both must outlive the
// reader.
class TomlReader {
public:
    TomlReader(const std::string &text, std::string *why) : text_(text), why_(why) {}

    // Handles one line per turn: a blank or comment line, a [[field]] header, or KEY = VALUE.
    // False means that *why_ holds the line number and the reason, and that file is filled only in
    // part.
    bool read(TomlFile *file)
    {
        TomlTable *table = &file->top;
        // The test of line_ lets an empty text make one turn, in which atLineEnd is true at once
        // and the loop ends with no keys and no fields.
        while (pos_ < text_.size() || line_ == 0) {
            line_++;
            skipSpace();
            if (atLineEnd()) {
                if (!endLine())
                    return false;
                if (pos_ >= text_.size())
                    break;
                continue;
            }
            if (peek() == '[') {
                if (text_.compare(pos_, 2, "[[") != 0)
                    return fail("tables other than [[field]] are not read");
                pos_ += 2;
                skipSpace();
                const std::string name = bareKey();
                skipSpace();
                // Spaces inside the double brackets are accepted, as in [[ field ]], but not
                // between the two brackets themselves, since the opening pair is compared as one
                // piece.
                if (name != "field" || text_.compare(pos_, 2, "]]") != 0)
                    return fail("tables other than [[field]] are not read");
                pos_ += 2;
                if (file->fields.size() >= DATALAYOUT_MAX_FIELDS)
                    return fail("more than " + std::to_string(DATALAYOUT_MAX_FIELDS) + " fields");
                file->fields.emplace_back();
                // Adding a table can move the earlier ones in memory, so the pointer is taken anew
                // right after the table is added and the old one is not used again.
                table = &file->fields.back();
            } else {
                const std::string key = bareKey();
                // Only bare keys are read. A quoted key gives an empty name and stops here; a
                // dotted one such as a.b gives the name a and stops at the test for '=' below.
                if (key.empty())
                    return fail("a key (letters, digits, '_', '-') is expected");
                skipSpace();
                if (peek() != '=')
                    return fail("'=' is expected after " + key);
                pos_++;
                skipSpace();
                TomlValue value;
                value.line = line_;
                if (!readValue(&value))
                    return false;
                // Duplicates are looked for in the current table alone, so two fields can both
                // have a size while one field cannot have it twice.
                if (find(*table, key) != nullptr)
                    return fail(key + " is given twice");
                table->emplace_back(key, std::move(value));
            }
            skipSpace();
            // What the value reader left over is refused here, so a value reader may stop at the
            // first character it does not know: for "size = 4 x" the integer ends at the space and
            // the x fails in endLine.
            if (!endLine())
                return false;
            if (pos_ >= text_.size())
                break;
        }
        return true;
    }

    int line() const { return line_; }

private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void skipSpace()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            pos_++;
    }
    // Looks without moving, and counts the end of the text as a line end so that the last line
    // needs no newline. A carriage return counts only when a newline follows it.
    bool atLineEnd() const
    {
        return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '#' ||
               text_.compare(pos_, 2, "\r\n") == 0;
    }
    // A comment, then the line's end.
    bool endLine()
    {
        if (peek() == '#') {
            while (pos_ < text_.size() && text_[pos_] != '\n') {
                const auto c = static_cast<unsigned char>(text_[pos_]);
                // Tab is the one control character allowed in a comment, besides the carriage
                // return of a CR LF pair. Bytes from 0x80 up pass, as the text was checked as
                // UTF-8 before reading began.
                if ((c < 0x20 && c != '\t' && !(c == '\r' && peek2() == '\n')) || c == 0x7F)
                    return fail("a control character in a comment");
                pos_++;
            }
        }
        // After a comment that ends in CR LF the loop above has already stepped over the CR, so
        // the newline branch finishes the line. At the end of the text none of the branches
        // applies and the line counts as complete.
        if (text_.compare(pos_, 2, "\r\n") == 0)
            pos_ += 2;
        else if (peek() == '\n')
            pos_++;
        else if (pos_ < text_.size())
            return fail("unexpected text after the value");
        return true;
    }
    char peek2() const { return pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0'; }

    std::string bareKey()
    {
        const size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                text_[pos_] == '-'))
            pos_++;
        return text_.substr(start, pos_ - start);
    }

    // The first character picks the reader. On success pos_ stands just behind the value, and the
    // caller checks what follows.
    bool readValue(TomlValue *value)
    {
        const char c = peek();
        if (c == '"' || c == '\'') {
            // Three quotes in a row would otherwise be read as an empty string followed by stray
            // text, which would give a misleading message.
            if (text_.compare(pos_, 3, std::string(3, c)) == 0)
                return fail("multi-line strings are not read");
            value->kind = TomlValue::Str;
            return c == '"' ? basicString(&value->text) : literalString(&value->text);
        }
        if (c == '[') {
            pos_++;
            value->kind = TomlValue::IntArray;
            // Accepts an empty array and a comma before the closing bracket, so [0, 60,] gives 0
            // and 60. A line break inside the array fails, because skipSpace does not cross it and
            // integer finds no digit.
            for (;;) {
                skipSpace();
                if (peek() == ']')
                    break;
                int64_t n = 0;
                if (!integer(&n))
                    return false;
                value->numbers.push_back(n);
                skipSpace();
                if (peek() == ',') {
                    pos_++;
                    continue;
                }
                if (peek() != ']')
                    return fail("an array of integers on one line is expected");
            }
            pos_++;
            return true;
        }
        // Compares just the beginning of the word; for "truely" the position moves past "true" and
        // endLine then refuses the "ly".
        if (text_.compare(pos_, 4, "true") == 0 || text_.compare(pos_, 5, "false") == 0) {
            value->kind = TomlValue::Bool;
            value->number = c == 't';
            pos_ += c == 't' ? 4 : 5;
            return true;
        }
        value->kind = TomlValue::Int;
        return integer(&value->number);
    }

    // Decimal without leading zeros, or 0x hexadecimal; '_' only between
    // digits, as TOML has it. Floats, dates and 0o/0b are not read.
    bool integer(int64_t *out)
    {
        bool negative = false;
        if (peek() == '+' || peek() == '-')
            negative = text_[pos_++] == '-';
        int base = 10;
        if (peek() == '0' && (peek2() == 'x')) {
            if (negative)
                return fail("a sign before a hexadecimal number");
            base = 16;
            pos_ += 2;
        }
        const size_t start = pos_;
        uint64_t v = 0;
        bool lastDigit = false;
        while (pos_ < text_.size()) {
            const char d = text_[pos_];
            int digit = -1;
            if (d >= '0' && d <= '9')
                digit = d - '0';
            else if (base == 16 && std::isxdigit(static_cast<unsigned char>(d)))
                digit = std::tolower(static_cast<unsigned char>(d)) - 'a' + 10;
            if (digit >= 0) {
                // Checked before multiplying, so v cannot wrap. In decimal the largest v that
                // passes is 461168601842738790, and times 10 plus 9 that is 4611686018427387909,
                // still below the int64_t limit; negating it later cannot overflow either. A
                // larger 64-bit number cannot be written in the file, though parseNumber takes it
                // as a given value.
                if (v > (UINT64_C(1) << 62) / static_cast<uint64_t>(base))
                    return fail("a number too large");
                v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
                lastDigit = true;
            } else if (d == '_' && lastDigit) {
                lastDigit = false;
            } else {
                break;
            }
            pos_++;
        }
        if (pos_ == start || !lastDigit)
            return fail("a value (a number, a string, true, false or [numbers]) is expected");
        // Looks at the digits without sign or prefix: 0 and -0 pass, while 007 and 0_1 fail.
        // Hexadecimal such as 0x00FF may have leading zeros.
        if (base == 10 && text_[start] == '0' && pos_ - start > 1)
            return fail("a decimal number with a leading zero");
        // The digit loop stops at the first foreign character, so 1.5 stops at '.' and 2024-01-31
        // at '-'. Naming these cases here gives a clearer message than the general one about text
        // after the value.
        const char next = peek();
        if (next == '.' || next == 'e' || next == 'E' || next == ':' || next == '-')
            return fail("floats, dates and times are not read");
        *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        return true;
    }

    static void appendUtf8(std::string *out, uint32_t cp)
    {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | cp >> 6));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | cp >> 12));
            out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | cp >> 18));
            out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Both string readers share this test. A raw newline is reported as a missing closing quote,
    // because that is what usually leads there; an escaped \n in a basic string does not pass
    // through this test.
    bool stringChar(unsigned char c)
    {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return fail(c == '\n' ? "a string without its closing quote"
                                  : "a control character in a string");
        return true;
    }

    bool basicString(std::string *out)
    {
        pos_++;
        for (;;) {
            if (pos_ >= text_.size())
                return fail("a string without its closing quote");
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return true;
            if (c != '\\') {
                if (!stringChar(c))
                    return false;
                out->push_back(static_cast<char>(c));
                continue;
            }
            const char e = peek();
            // Steps past the escape letter even at the end of the text, where peek gave a zero
            // character; that case falls to the default branch and ends the read, so the position
            // is not used again.
            pos_++;
            switch (e) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case 'b': out->push_back('\b'); break;
            case 't': out->push_back('\t'); break;
            case 'n': out->push_back('\n'); break;
            case 'f': out->push_back('\f'); break;
            case 'r': out->push_back('\r'); break;
            case 'u':
            case 'U': {
                const size_t n = e == 'u' ? 4 : 8;
                uint32_t cp = 0;
                // The position moves only after a digit has been accepted, and a text that ends
                // early fails here because the zero from peek is no hex digit. Eight digits fill
                // the 32 bits of cp exactly, so it cannot overflow before the range test.
                for (size_t i = 0; i < n; i++, pos_++) {
                    const char h = peek();
                    if (!std::isxdigit(static_cast<unsigned char>(h)))
                        return fail("a \\u escape needs hexadecimal digits");
                    cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                             ? h - '0'
                                                             : std::tolower(h) - 'a' + 10);
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail("a \\u escape that is no Unicode scalar value");
                appendUtf8(out, cp);
                break;
            }
            default:
                return fail("an escape other than \\\" \\\\ \\b \\t \\n \\f \\r \\u \\U");
            }
        }
    }

    // Between single quotes a backslash is an ordinary character, so 'a\n' gives three characters
    // with no newline among them.
    bool literalString(std::string *out)
    {
        pos_++;
        for (;;) {
            if (pos_ >= text_.size())
                return fail("a string without its closing quote");
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '\'')
                return true;
            if (!stringChar(c))
                return false;
            out->push_back(static_cast<char>(c));
        }
    }

    bool fail(const std::string &why)
    {
        *why_ = "line " + std::to_string(line_) + ": " + why;
        return false;
    }

    const std::string &text_;
    std::string *why_;
    size_t pos_ = 0;
    int line_ = 0;
};

// Whether text is valid UTF-8 (the TOML reader of Python refuses the rest).
bool validUtf8(const std::string &s)
{
    // i stands on the first byte of a character and n is the number of bytes that follow it; 9
    // marks a byte that can start no character. For 0xE2 n is 2 and the mask 0x3F >> 2 keeps its
    // low four bits.
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        // i + n is the index of the character's last byte, so a character cut off by the end of
        // the text is refused before any byte past it is read.
        if (n == 9 || i + n >= s.size())
            return false;
        uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (size_t k = 1; k <= n; k++) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        // The least value for each length refuses overlong forms: 0xC0 0x80 decodes to 0 in two
        // bytes, below 0x80.
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The values of fields, as NAME=VALUE gives them

bool parseHexPairs(const std::string &text, std::vector<uint8_t> *out)
{
    // A colon between pairs is optional and may be mixed, so 0A0B:0C gives three bytes. A leading
    // or trailing colon fails, as does an odd digit. An empty text succeeds with no bytes, and
    // callers that need some must test for that.
    out->clear();
    for (size_t p = 0; p < text.size();) {
        if (!out->empty() && text[p] == ':')
            p++;
        if (p + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[p])) ||
            !std::isxdigit(static_cast<unsigned char>(text[p + 1])))
            return false;
        out->push_back(static_cast<uint8_t>(std::stoul(text.substr(p, 2), nullptr, 16)));
        p += 2;
    }
    return true;
}

// Decimal or 0x hexadecimal, '-' for a negative one.
bool parseNumber(const std::string &text, bool *negative, uint64_t *magnitude)
{
    // Sign and magnitude stay apart so that the whole unsigned 64-bit range and the lowest signed
    // value both fit; numberFits then judges them by the field's type. Unlike the numbers of the
    // file, leading zeros are accepted here and '_' and '+' are not. The results are complete only
    // when true is returned.
    size_t p = 0;
    *negative = !text.empty() && text[0] == '-';
    if (*negative)
        p++;
    int base = 10;
    if (text.compare(p, 2, "0x") == 0 || text.compare(p, 2, "0X") == 0) {
        base = 16;
        p += 2;
    }
    if (p >= text.size())
        return false;
    uint64_t v = 0;
    for (; p < text.size(); p++) {
        const auto c = static_cast<unsigned char>(text[p]);
        int digit = std::isdigit(c) ? c - '0'
                    : base == 16 && std::isxdigit(c) ? std::tolower(c) - 'a' + 10
                                                      : -1;
        // Subtracting the digit before dividing makes the limit exact: 18446744073709551615 passes
        // and 18446744073709551616 is refused, with no wrapped intermediate value.
        if (digit < 0 || v > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *magnitude = v;
    return true;
}

bool parseMac(const std::string &text, uint64_t *mac)
{
    if (text.size() != 17)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < 17; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Positions 2, 5, 8, 11 and 14 must be colons and the other twelve hex digits. They are
        // shifted in from the left, so the first pair ends up in the most significant of the 48
        // bits.
        if (i % 3 == 2) {
            if (c != ':')
                return false;
            continue;
        }
        if (!std::isxdigit(c))
            return false;
        v = v << 4 | static_cast<uint64_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *mac = v;
    return true;
}

// Writes the low size bytes of value and ignores the higher ones. This is how a negative number
// gets its two's complement form: -2 in 2 bytes is FE FF in little-endian order and FF FE in
// big-endian order. The range must have been checked before.
void putNumber(uint8_t *at, uint64_t value, uint32_t size, bool bigEndian)
{
    for (uint32_t i = 0; i < size; i++) {
        const auto byte = static_cast<uint8_t>(value >> (8 * i));
        at[bigEndian ? size - 1 - i : i] = byte;
    }
}

// The value range of an integer field, as magnitudes: [-low, high].
void intRange(const DataLayoutField &f, uint64_t *low, uint64_t *high)
{
    // A signed field of 1 byte gets low 128 and high 127. The full 64-bit unsigned case is apart
    // because shifting a 64-bit value by 64 is undefined. The size must be at least 1, which
    // checkField ensures before it asks.
    const uint32_t bits = 8 * f.size;
    if (f.type == DataLayoutField::Int) {
        *low = UINT64_C(1) << (bits - 1);
        *high = *low - 1;
    } else {
        *low = 0;
        *high = bits == 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1;
    }
}

bool numberFits(const DataLayoutField &f, bool negative, uint64_t magnitude)
{
    uint64_t low = 0, high = 0;
    intRange(f, &low, &high);
    // A negative zero passes for an unsigned field, since its low is 0; other negative values do
    // not.
    return negative ? magnitude <= low : magnitude <= high;
}

std::string rangeText(const DataLayoutField &f)
{
    uint64_t low = 0, high = 0;
    intRange(f, &low, &high);
    return (low ? "-" + std::to_string(low) : std::string("0")) + " to " + std::to_string(high);
}

// ---------------------------------------------------------------------------
// The checks

struct Checker {
    const std::string &name;
    std::string *error;

    // Returns false so that a check can end with "return c.fail(...)". dataLayout_parse returns an
    // int and therefore writes ", -1" after the call.
    bool fail(const std::string &why)
    {
        *error = name + ": " + why;
        return false;
    }
    // A missing key, a wrong kind and a number out of range give the same message, so for an
    // optional key the caller must first see whether it is there. *out keeps its former value on
    // failure.
    bool number(const TomlValue *v, const std::string &key, int64_t low, int64_t high, int64_t *out)
    {
        if (v == nullptr || v->kind != TomlValue::Int || v->number < low || v->number > high)
            return fail(key + ": a number from " + std::to_string(low) + " to " + std::to_string(high) +
                        " is needed");
        *out = v->number;
        return true;
    }
    bool text(const TomlValue *v, const std::string &key, std::string *out)
    {
        if (v == nullptr || v->kind != TomlValue::Str)
            return fail(key + ": a text is needed");
        *out = v->text;
        return true;
    }
};

// One row ties a type's word in the file to its enum value and to the keys it may carry.
struct TypeInfo {
    const char *name;
    DataLayoutField::Type type;
    std::vector<std::string> keys; // besides name, type and offset
};

// This list decides which keys get through checkField: a key that its switch reads must also stand
// here, or the field is refused as having an unknown key. The list is built once, at the first
// call, so pointers to its rows stay good.
const std::vector<TypeInfo> &types()
{
    static const std::vector<TypeInfo> all = {
        {"unit", DataLayoutField::Unit, {"size", "pad"}},
        {"text", DataLayoutField::Text, {"size", "pad", "value", "pool", "column"}},
        {"bytes", DataLayoutField::Bytes, {"size", "pad", "hex", "pool", "column"}},
        {"uint", DataLayoutField::Uint, {"size", "endian", "value", "pool", "column"}},
        {"int", DataLayoutField::Int, {"size", "endian", "value", "pool", "column"}},
        {"mac", DataLayoutField::Mac, {"endian", "value", "pool", "column"}},
        {"date", DataLayoutField::Date, {"format", "endian"}},
        {"fixed", DataLayoutField::Fixed, {"hex"}},
        {"pad", DataLayoutField::Pad, {"size", "byte"}},
        {"crc32", DataLayoutField::Crc32, {"endian", "over"}},
        {"sha256", DataLayoutField::Sha256, {"over"}},
    };
    return all;
}

bool validName(const std::string &n)
{
    if (n.empty() || n.size() > 32 || std::isdigit(static_cast<unsigned char>(n[0])))
        return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool isChecksum(const DataLayoutField &f)
{
    return f.type == DataLayoutField::Crc32 || f.type == DataLayoutField::Sha256;
}

// Fills *f from one table, or reports the first problem. `at` is the offset the field gets when it
// names none, `fill` the byte a pad field gets when it names none, and `before` the fields already
// accepted. Checks that need the finished block are left to dataLayout_parse.
bool checkField(Checker &c, const TomlTable &t, size_t index, uint32_t at, uint8_t fill,
                const std::vector<DataLayoutField> &before, DataLayoutField *f)
{
    // Until the name is known, messages count the fields from 0; afterwards they use the name.
    std::string label = "field[" + std::to_string(index) + "]";
    const TomlValue *nameValue = find(t, "name");
    if (nameValue == nullptr || nameValue->kind != TomlValue::Str || !validName(nameValue->text))
        return c.fail(label + ".name: letters, digits and '_' (1 to 32, not a digit first)");
    f->name = nameValue->text;
    label = "field " + f->name;
    for (const DataLayoutField &b : before)
        if (b.name == f->name)
            return c.fail(label + ": the name is given twice");
    const TomlValue *typeValue = find(t, "type");
    const TypeInfo *info = nullptr;
    if (typeValue != nullptr && typeValue->kind == TomlValue::Str)
        for (const TypeInfo &ti : types())
            if (typeValue->text == ti.name)
                info = &ti;
    if (info == nullptr)
        return c.fail(label +
                      ".type: one of unit, text, bytes, uint, int, mac, date, fixed, pad, crc32, sha256");
    f->type = info->type;
    // Checked before the values are read, so a misspelt optional key is reported rather than
    // silently replaced by its default.
    for (const auto &kv : t) {
        const std::string &k = kv.first;
        if (k != "name" && k != "type" && k != "offset" &&
            std::find(info->keys.begin(), info->keys.end(), k) == info->keys.end()) {
            std::string known = "name, type, offset";
            for (const std::string &n : info->keys)
                known += ", " + n;
            return c.fail(label + ": unknown key '" + k + "' for type " + info->name + " (known: " +
                          known + ")");
        }
    }
    int64_t n = 0;
    // Must be settled before the switch below, because a checksum without "over" takes its range
    // from it.
    f->offset = at;
    if (const TomlValue *v = find(t, "offset")) {
        if (!c.number(v, label + ".offset", 0, DATALAYOUT_MAX_BLOCK, &n))
            return false;
        f->offset = static_cast<uint32_t>(n);
    }
    // A MAC address is stored in the order it is written unless the file says otherwise:
    // 02:4B:56:00:00:01 gives 02 4B 56 00 00 01, and with "little" 01 00 00 56 4B 02.
    f->bigEndian = f->type == DataLayoutField::Mac;
    if (const TomlValue *v = find(t, "endian")) {
        if (v->kind != TomlValue::Str || (v->text != "little" && v->text != "big"))
            return c.fail(label + ".endian: \"little\" or \"big\"");
        f->bigEndian = v->text == "big";
    }
    // The source of the value: at most one of value, hex, pool, column.
    std::vector<std::string> sources;
    // A fixed field is left out because its hex is a required part of it and is read in its own
    // case.
    if (f->type != DataLayoutField::Fixed)
        for (const char *k : {"value", "hex", "pool", "column"})
            if (find(t, k) != nullptr)
                sources.push_back(k);
    if (sources.size() > 1) {
        std::string list = sources[0];
        for (size_t i = 1; i < sources.size(); i++)
            list += ", " + sources[i];
        return c.fail(label + ": give one of " + list);
    }
    const std::string source = sources.empty() ? "" : sources[0];
    // Only the name of the pool or column is kept. The value itself has to arrive in the given
    // values when the block is rendered, and the name then serves the message for a missing one.
    if (source == "pool" || source == "column") {
        std::string s;
        if (!c.text(find(t, source), label + "." + source, &s))
            return false;
        if (s.empty())
            return c.fail(label + "." + source + ": a text is needed");
        f->source = source == "pool" ? DataLayoutField::Pool : DataLayoutField::Column;
        (source == "pool" ? f->pool : f->column) = s;
    }
    switch (f->type) {
    case DataLayoutField::Unit:
    case DataLayoutField::Text:
    case DataLayoutField::Bytes: {
        if (!c.number(find(t, "size"), label + ".size", 1, DATALAYOUT_MAX_BLOCK, &n))
            return false;
        f->size = static_cast<uint32_t>(n);
        // n still holds the size, so it is cleared to make 0 the default padding.
        n = 0;
        if (find(t, "pad") != nullptr && !c.number(find(t, "pad"), label + ".pad", 0, 255, &n))
            return false;
        f->pad = static_cast<uint8_t>(n);
        // A unit field is not marked as Given, because dataLayout_render takes its text from the
        // unit id when no value is given under its name.
        if (f->type != DataLayoutField::Unit && source.empty())
            f->source = DataLayoutField::Given;
        std::string s;
        if (source == "value") {
            if (!c.text(find(t, "value"), label + ".value", &s))
                return false;
            f->fixed.assign(s.begin(), s.end());
            f->source = DataLayoutField::Value;
        } else if (source == "hex") {
            if (!c.text(find(t, "hex"), label + ".hex", &s))
                return false;
            if (!parseHexPairs(s, &f->fixed))
                return c.fail(label + ".hex: '" + s + "' is not pairs of hex digits");
            f->source = DataLayoutField::Value;
        }
        // The length counts bytes, not characters: a text of four letters é needs 8. A shorter
        // value is allowed and is padded when rendered, which depends on this limit to keep the
        // padding length from wrapping.
        if (f->source == DataLayoutField::Value && f->fixed.size() > f->size)
            return c.fail(label + ": " + std::to_string(f->fixed.size()) + " bytes do not fit " +
                          std::to_string(f->size));
        break;
    }
    case DataLayoutField::Uint:
    case DataLayoutField::Int:
        if (!c.number(find(t, "size"), label + ".size", 1, 8, &n))
            return false;
        if (n != 1 && n != 2 && n != 4 && n != 8)
            return c.fail(label + ".size: 1, 2, 4 or 8");
        f->size = static_cast<uint32_t>(n);
        if (source.empty()) {
            f->source = DataLayoutField::Given;
        } else if (source == "value") {
            // Not null, since source is "value" only if the key was found.
            const TomlValue *v = find(t, "value");
            if (v->kind != TomlValue::Int ||
                !numberFits(*f, v->number < 0,
                            v->number < 0 ? 0 - static_cast<uint64_t>(v->number)
                                          : static_cast<uint64_t>(v->number)))
                return c.fail(label + ".value: a number from " + rangeText(*f) + " is needed");
            f->fixed.resize(f->size);
            // The sign was needed only for the range test; the conversion to unsigned keeps the
            // two's complement bits and putNumber cuts them to the field's size.
            putNumber(f->fixed.data(), static_cast<uint64_t>(v->number), f->size, f->bigEndian);
            f->source = DataLayoutField::Value;
        }
        break;
    case DataLayoutField::Mac:
        f->size = 6;
        if (source.empty()) {
            f->source = DataLayoutField::Given;
        } else if (source == "value") {
            std::string s;
            uint64_t mac = 0;
            if (!c.text(find(t, "value"), label + ".value", &s))
                return false;
            if (!parseMac(s, &mac))
                return c.fail(label + ".value: '" + s + "' is not a MAC address (02:4B:56:00:00:01)");
            f->fixed.resize(6);
            putNumber(f->fixed.data(), mac, 6, f->bigEndian);
            f->source = DataLayoutField::Value;
        }
        break;
    // The format sets the size: 10 characters for "text", 2 bytes of year plus month and day for
    // "ymd", 4 bytes of seconds for "unix". The byte order matters for the year and the seconds
    // only.
    case DataLayoutField::Date: {
        std::string s = "text";
        if (find(t, "format") != nullptr && !c.text(find(t, "format"), label + ".format", &s))
            return false;
        if (s == "text")
            f->dateFormat = DataLayoutField::DateText, f->size = 10;
        else if (s == "ymd")
            f->dateFormat = DataLayoutField::DateYmd, f->size = 4;
        else if (s == "unix")
            f->dateFormat = DataLayoutField::DateUnix, f->size = 4;
        else
            return c.fail(label + ".format: \"text\", \"ymd\" or \"unix\"");
        break;
    }
    case DataLayoutField::Fixed: {
        std::string s;
        if (!c.text(find(t, "hex"), label + ".hex", &s))
            return false;
        if (!parseHexPairs(s, &f->fixed))
            return c.fail(label + ".hex: '" + s + "' is not pairs of hex digits");
        if (f->fixed.empty())
            return c.fail(label + ".hex: no bytes");
        // There is no size key for this type: the number of hex pairs is the size, which is why an
        // empty text is refused.
        f->size = static_cast<uint32_t>(f->fixed.size());
        f->source = DataLayoutField::Value;
        break;
    }
    case DataLayoutField::Pad:
        if (!c.number(find(t, "size"), label + ".size", 1, DATALAYOUT_MAX_BLOCK, &n))
            return false;
        f->size = static_cast<uint32_t>(n);
        // Without a byte of its own, the field looks like the unused parts of the block.
        n = fill;
        if (find(t, "byte") != nullptr && !c.number(find(t, "byte"), label + ".byte", 0, 255, &n))
            return false;
        f->pad = static_cast<uint8_t>(n);
        break;
    case DataLayoutField::Crc32:
    case DataLayoutField::Sha256: {
        f->size = f->type == DataLayoutField::Crc32 ? 4 : 32;
        const TomlValue *over = find(t, "over");
        if (over == nullptr) {
            // By default the sum covers all bytes before the checksum. At offset 0 that range is
            // empty, and dataLayout_parse refuses it.
            f->overFrom = 0;
            f->overTo = f->offset;
        } else {
            if (over->kind != TomlValue::IntArray || over->numbers.size() != 2)
                return c.fail(label + ".over: [FROM, TO], the bytes FROM up to TO (not included)");
            // Each bound is tested alone so that it fits 32 bits; whether FROM is below TO and TO
            // inside the block is tested once the block's size is known.
            for (int64_t x : over->numbers)
                if (x < 0 || x > DATALAYOUT_MAX_BLOCK)
                    return c.fail(label + ".over: a number from 0 to " +
                                  std::to_string(DATALAYOUT_MAX_BLOCK) + " is needed");
            f->overFrom = static_cast<uint32_t>(over->numbers[0]);
            f->overTo = static_cast<uint32_t>(over->numbers[1]);
        }
        break;
    }
    }
    return true;
}

} // namespace

// Returns 0, or -1 with *error starting with name. On failure the layout may hold the fields read
// so far and must not be used. The order of the checks matters: the reader expects UTF-8, the
// fields need the fill byte, and the ranges need the final size.
int dataLayout_parse(const std::string &name, const std::string &text, DataLayout *layout,
                     std::string *error)
{
    *layout = DataLayout{};
    layout->name = name;
    Checker c{name, error};
    // Tested here as well as in dataLayout_load, since a text can be passed in without coming from
    // a file.
    if (text.size() > DATALAYOUT_MAX_FILE)
        return c.fail("larger than " + std::to_string(DATALAYOUT_MAX_FILE) + " bytes"), -1;
    if (!validUtf8(text))
        return c.fail("not UTF-8 text"), -1;
    TomlFile file;
    std::string why;
    TomlReader reader(text, &why);
    if (!reader.read(&file))
        return c.fail(why), -1;
    for (const auto &kv : file.top)
        if (kv.first != "address" && kv.first != "size" && kv.first != "fill")
            return c.fail("unknown key '" + kv.first + "' (known: address, size, fill, field)"), -1;
    int64_t n = 0;
    if (const TomlValue *v = find(file.top, "address")) {
        if (!c.number(v, "address", 0, UINT32_MAX, &n))
            return -1;
        layout->address = static_cast<uint32_t>(n);
    }
    n = 0xFF;
    if (find(file.top, "fill") != nullptr && !c.number(find(file.top, "fill"), "fill", 0, 255, &n))
        return -1;
    layout->fill = static_cast<uint8_t>(n);
    if (file.fields.empty())
        return c.fail("no [[field]]"), -1;
    // `at` follows the field read last, `end` the furthest byte of them all. With 16 bytes at 0,
    // then 4 at offset 32, then 4 at offset 16, `at` goes 16, 36, 20 and `end` 16, 36, 36; a next
    // field without an offset would start at 20.
    uint32_t at = 0, end = 0;
    for (size_t i = 0; i < file.fields.size(); i++) {
        DataLayoutField f;
        if (!checkField(c, file.fields[i], i, at, layout->fill, layout->fields, &f))
            return -1;
        at = f.offset + f.size;
        end = std::max(end, at);
        layout->fields.push_back(std::move(f));
    }
    // Without a size key the block ends with its furthest field; with one it may be longer, and
    // the rest holds the fill byte.
    layout->size = end;
    if (find(file.top, "size") != nullptr) {
        if (!c.number(find(file.top, "size"), "size", 1, DATALAYOUT_MAX_BLOCK, &n))
            return -1;
        layout->size = static_cast<uint32_t>(n);
    }
    if (end > DATALAYOUT_MAX_BLOCK)
        return c.fail("the fields end at " + std::to_string(end) + ", past " +
                      std::to_string(DATALAYOUT_MAX_BLOCK) + " bytes"),
               -1;
    for (const DataLayoutField &f : layout->fields)
        if (f.offset + f.size > layout->size)
            return c.fail("field " + f.name + ": bytes " + std::to_string(f.offset) + " to " +
                          std::to_string(f.offset + f.size - 1) + " are past the block's " +
                          std::to_string(layout->size) + " bytes"),
                   -1;
    // Pointers are sorted instead of the fields, because dataLayout_render computes the checksums
    // in file order. They stay valid as no field is added from here on.
    std::vector<const DataLayoutField *> ordered;
    for (const DataLayoutField &f : layout->fields)
        ordered.push_back(&f);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DataLayoutField *a, const DataLayoutField *b) { return a->offset < b->offset; });
    // Comparing neighbours is enough: fields have at least one byte, so if no neighbours overlap
    // in offset order, no other two do. Gaps between fields are allowed.
    for (size_t i = 1; i < ordered.size(); i++) {
        const DataLayoutField &a = *ordered[i - 1], &b = *ordered[i];
        if (b.offset < a.offset + a.size)
            return c.fail("field " + b.name + ": overlaps field " + a.name + " (bytes " +
                          std::to_string(b.offset) + " to " +
                          std::to_string(std::min(a.offset + a.size, b.offset + b.size) - 1) + ")"),
                   -1;
    }
    for (size_t i = 0; i < layout->fields.size(); i++) {
        const DataLayoutField &f = layout->fields[i];
        if (!isChecksum(f))
            continue;
        const uint32_t lo = f.overFrom, hi = f.overTo;
        const std::string range = "[" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
        if (!(lo < hi && hi <= layout->size))
            return c.fail("field " + f.name + ".over: " + range +
                          " is not a range inside the block's " + std::to_string(layout->size) +
                          " bytes"),
                   -1;
        // Both ranges exclude their end. A CRC at 60 to 63 may cover [0, 60], since 60 < 60 is
        // false, but not [0, 61], where its own first byte would be part of the sum.
        if (lo < f.offset + f.size && f.offset < hi)
            return c.fail("field " + f.name + ".over: the range " + range + " holds the checksum itself"),
                   -1;
        // Checksums are made in file order, so one that covers a later checksum would sum the fill
        // bytes there and no longer match once the later one is written. Covering an earlier
        // checksum is fine, such as a CRC over a block that already holds its SHA-256.
        for (size_t k = i + 1; k < layout->fields.size(); k++) {
            const DataLayoutField &later = layout->fields[k];
            if (isChecksum(later) && lo < later.offset + later.size && later.offset < hi)
                return c.fail("field " + f.name + ".over: the range " + range + " holds field " +
                              later.name + ", a checksum made after it"),
                       -1;
        }
    }
    return 0;
}

int dataLayout_load(const char *path, DataLayout *layout, std::string *error)
{
    // The file is closed on all return paths; the deleter is not called when the open failed and
    // the pointer is null.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, got);
        // Tested after each piece, so a huge file is given up at most one buffer past the limit
        // instead of being read whole.
        if (text.size() > DATALAYOUT_MAX_FILE) {
            *error = std::string(path) + ": larger than " + std::to_string(DATALAYOUT_MAX_FILE) + " bytes";
            return -1;
        }
    }
    // fread returns 0 both at the end of the file and on an error, and a text cut short by an
    // error could still parse, so the two are told apart here.
    if (std::ferror(file.get())) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return -1;
    }
    return dataLayout_parse(path, text, layout, error);
}

DataLayoutDate dataLayout_today()
{
    using namespace std::chrono;
    // The system clock counts in UTC, so near midnight the day can differ from the local
    // calendar's.
    const year_month_day d{floor<days>(system_clock::now())};
    return {static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
            static_cast<int>(static_cast<unsigned>(d.day()))};
}

bool dataLayout_parseDate(const std::string &text, DataLayoutDate *date)
{
    // The fixed positions and the digit test below make sure that std::stoi gets plain digits and
    // cannot throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    using namespace std::chrono;
    const year_month_day d{year{std::stoi(text.substr(0, 4))},
                           month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                           day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
    // ok() knows the calendar: 2024-02-29 passes and 2023-02-29 does not. Year 0000 is refused on
    // its own, as the calendar type accepts it. *date is left alone on failure.
    if (!d.ok() || static_cast<int>(d.year()) < 1)
        return false;
    *date = {static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
             static_cast<int>(static_cast<unsigned>(d.day()))};
    return true;
}

// The common reflected CRC-32, bit by bit: it starts with all ones and is inverted at the end. The
// nine characters 123456789 give 0xCBF43926, and no bytes give 0.
uint32_t dataLayout_crc32(const uint8_t *bytes, size_t count)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; i++) {
        crc ^= bytes[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Returns 0, or -1 with *error set; the block is then only partly written and must not be used. A
// value given by name comes before the unit id and before a value fixed in the layout.
int dataLayout_render(const DataLayout &layout, const DataLayoutValues &values,
                      std::vector<uint8_t> *block, std::string *error)
{
    // A name that matches no field is refused before anything is written, so a mistyped name
    // cannot leave a field at its default unnoticed.
    for (const auto &kv : values.given) {
        bool known = false;
        for (const DataLayoutField &f : layout.fields)
            known = known || f.name == kv.first;
        if (!known) {
            *error = layout.name + ": no field '" + kv.first + "'";
            return -1;
        }
    }
    // Bytes that no field covers keep the fill byte and are part of any checksum range that holds
    // them.
    block->assign(layout.size, layout.fill);
    for (const DataLayoutField &f : layout.fields) {
        uint8_t *at = block->data() + f.offset;
        const std::string label = layout.name + ": field " + f.name + ": ";
        auto fail = [&](const std::string &why) {
            *error = label + why;
            return -1;
        };
        switch (f.type) {
        case DataLayoutField::Crc32:
        case DataLayoutField::Sha256:
            // Left for the second loop, because a checksum may cover fields that come later in the
            // list.
            continue;
        case DataLayoutField::Pad:
            std::memset(at, f.pad, f.size);
            continue;
        case DataLayoutField::Date: {
            using namespace std::chrono;
            DataLayoutDate d = values.date;
            const auto given = values.given.find(f.name);
            if (given != values.given.end() && !dataLayout_parseDate(given->second, &d))
                return fail("'" + given->second + "' is not a date (YYYY-MM-DD)");
            if (f.dateFormat == DataLayoutField::DateText) {
                char text[16];
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
                // Copies the ten characters of a four-digit year, month and day without the
                // terminating zero, which has no place in the field.
                std::memcpy(at, text, 10);
            } else if (f.dateFormat == DataLayoutField::DateYmd) {
                // The year goes in as a number of 2 bytes: 2024 is 0x07E8, stored as E8 07 in
                // little-endian order; month and day take a byte each.
                putNumber(at, static_cast<uint64_t>(d.year), 2, f.bigEndian);
                at[2] = static_cast<uint8_t>(d.month);
                at[3] = static_cast<uint8_t>(d.day);
            } else {
                const sys_days day{year{d.year} / month{static_cast<unsigned>(d.month)} /
                                   std::chrono::day{static_cast<unsigned>(d.day)}};
                // Midnight UTC of the day: 1970-01-02 is day 1 and gives 86400. Days before 1970
                // are negative and refused, and 2106-02-07 is the last day whose midnight fits 32
                // bits.
                const long long seconds = static_cast<long long>(day.time_since_epoch().count()) * 86400;
                if (seconds < 0 || seconds > 0xFFFFFFFFLL)
                    return fail("the date does not fit 32 bits of seconds");
                putNumber(at, static_cast<uint64_t>(seconds), 4, f.bigEndian);
            }
            continue;
        }
        default:
            break;
        }
        const auto given = values.given.find(f.name);
        std::string text;
        if (given != values.given.end()) {
            text = given->second;
        } else if (f.type == DataLayoutField::Unit) {
            if (!values.unit)
                return fail("no unit id (--unit ID, or --field " + f.name + "=ID)");
            text = *values.unit;
        } else if (f.source == DataLayoutField::Value) {
            // Numbers, MAC addresses and fixed bytes fill their field exactly, so the padding
            // length is 0 for them; texts and byte strings may be shorter and get the pad byte
            // behind them.
            std::memcpy(at, f.fixed.data(), f.fixed.size());
            std::memset(at + f.fixed.size(), f.pad, f.size - f.fixed.size());
            continue;
        } else {
            // The message names where the value was expected to come from, so that the user can
            // tell a missing pool or column value from one that had to be given by hand.
            const std::string where = f.source == DataLayoutField::Pool     ? "from pool range " + f.pool + ": "
                                      : f.source == DataLayoutField::Column ? "from column " + f.column + ": "
                                                                            : "given: ";
            return fail("no value (" + where + "--field " + f.name + "=VALUE)");
        }
        std::vector<uint8_t> bytes;
        switch (f.type) {
        case DataLayoutField::Unit:
        case DataLayoutField::Text:
            bytes.assign(text.begin(), text.end());
            break;
        case DataLayoutField::Bytes:
            if (!parseHexPairs(text, &bytes))
                return fail("'" + text + "' is not pairs of hex digits");
            break;
        case DataLayoutField::Uint:
        case DataLayoutField::Int: {
            bool negative = false;
            uint64_t magnitude = 0;
            if (!parseNumber(text, &negative, &magnitude))
                return fail("'" + text + "' is not a number (decimal or 0x hexadecimal)");
            if (!numberFits(f, negative, magnitude))
                return fail(text + " does not fit " + std::to_string(f.size) + " bytes (" + rangeText(f) + ")");
            // 0 - magnitude wraps to the two's complement: for -1 all 64 bits are ones, and
            // putNumber keeps as many bytes as the field has.
            putNumber(at, negative ? 0 - magnitude : magnitude, f.size, f.bigEndian);
            continue;
        }
        case DataLayoutField::Mac: {
            uint64_t mac = 0;
            if (!parseMac(text, &mac))
                return fail("'" + text + "' is not a MAC address (02:4B:56:00:00:01)");
            putNumber(at, mac, 6, f.bigEndian);
            continue;
        }
        default:
            // Reached by a fixed field for which a value was given: its bytes belong to the layout
            // and cannot be replaced.
            return fail("takes no value");
        }
        // Unit, text and bytes fields meet here. An over-long value is refused rather than cut,
        // and an empty one fills the whole field with the pad byte.
        if (bytes.size() > f.size)
            return fail(std::to_string(bytes.size()) + " bytes do not fit " + std::to_string(f.size));
        std::copy(bytes.begin(), bytes.end(), at);
        std::memset(at + bytes.size(), f.pad, f.size - bytes.size());
    }
    // Runs after all data fields are in place and goes in file order, so a checksum may cover the
    // data and any checksum made before it. The parse has made sure that each range lies inside
    // the block and leaves out the checksum itself.
    for (const DataLayoutField &f : layout.fields) {
        const uint8_t *from = block->data() + f.overFrom;
        const size_t count = f.overTo - f.overFrom;
        if (f.type == DataLayoutField::Crc32) {
            putNumber(block->data() + f.offset, dataLayout_crc32(from, count), 4, f.bigEndian);
        } else if (f.type == DataLayoutField::Sha256) {
            Sha256 ctx;
            sha256_init(&ctx);
            sha256_update(&ctx, from, count);
            // The digest is written straight into the block, where the field's 32 bytes have been
            // reserved.
            sha256_final(&ctx, block->data() + f.offset);
        }
    }
    return 0;
}
