// Fuzz target: the command-line parsers and the text helpers.
//
// Input: byte 0 picks the operation, byte 1 is a parameter (base, count,
// bounds), the rest is the text (cut at its first zero byte, and copied to a
// heap block of exactly its size so that a read past the terminator is
// caught). Every operation is checked against a small model of what it
// must do, not only for crashes.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <getopt.h>
#include <regex.h>
#include <string>
#include <vector>

#include "app.h"
#include "fuzz_common.h"
#include "util.h"

namespace {

// A text on the heap, exactly as long as it is.
struct HeapText {
    char *s;
    size_t len;
    HeapText(const uint8_t *data, size_t size)
    {
        len = 0;
        while (len < size && data[len] != 0)
            len++;
        s = static_cast<char *>(std::malloc(len + 1));
        std::memcpy(s, data, len);
        s[len] = '\0';
    }
    ~HeapText() { std::free(s); }
    HeapText(const HeapText &) = delete;
    HeapText &operator=(const HeapText &) = delete;
};

// Frees every node of a region list (parseAddressOption's nodes live until
// the tool ends; here they must go after each run) and empties the list.
size_t freeRegions(RegionNode *sentinel)
{
    size_t n = 0;
    RegionNode *node = sentinel->next;
    while (node != sentinel) {
        RegionNode *next = node->next;
        std::free(node);
        node = next;
        n++;
    }
    sentinel->next = sentinel;
    sentinel->prev = sentinel;
    return n;
}

void resetParams()
{
    freeRegions(&appParams.regions);
    appDefaults(&appParams);
}

int32_t clamp32(long long v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

uint8_t hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    return static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool masksEqual(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 8) == 0; }

// ---- -e ----

void fuzzErase(const HeapText &t)
{
    resetParams();
    std::memset(appParams.wfEraseMask, 0x11, 8);
    std::memset(appParams.af0EraseMask, 0x22, 8);
    std::memset(appParams.af1EraseMask, 0x33, 8);
    AppParams before = appParams;

    int r = parseEraseOption(&appParams, t.s);
    FUZZ_CHECK(r == 1 || r == -1);
    const uint8_t *masks[3] = {appParams.wfEraseMask, appParams.af0EraseMask,
                               appParams.af1EraseMask};
    const uint8_t *old[3] = {before.wfEraseMask, before.af0EraseMask, before.af1EraseMask};
    if (r == -1) {
        for (int i = 0; i < 3; i++)
            FUZZ_CHECK(masksEqual(masks[i], old[i]));
        return;
    }
    // Accepted: the first character names the block, and only its mask moved.
    FUZZ_CHECK(t.len >= 1);
    int chosen;
    switch (t.s[0]) {
    case 'w':
    case 'W':
        chosen = 0;
        break;
    case '0':
        chosen = 1;
        break;
    case '1':
        chosen = 2;
        break;
    default:
        FUZZ_FAIL("accepted an -e argument that names no block");
        return;
    }
    for (int i = 0; i < 3; i++)
        if (i != chosen)
            FUZZ_CHECK(masksEqual(masks[i], old[i]));
    static const uint8_t full[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (t.len == 1 || (t.len == 2 && (t.s[1] == ':' || t.s[1] == ',')))
        FUZZ_CHECK(masksEqual(masks[chosen], full));
    // The plain hexadecimal form "<b>:<16 hex digits>" gives those bytes.
    if (t.len == 18 && t.s[1] == ':') {
        bool allHex = true;
        for (size_t i = 2; i < 18; i++)
            allHex = allHex && isHex(t.s[i]);
        if (allHex) {
            uint8_t want[8];
            for (int i = 0; i < 8; i++)
                want[i] = static_cast<uint8_t>(hexValue(t.s[2 + 2 * i]) << 4 |
                                               hexValue(t.s[3 + 2 * i]));
            FUZZ_CHECK(masksEqual(masks[chosen], want));
        }
    }
}

// ---- -a ----

// An address that is a number ending right at a ':', and a file name after
// it.
bool wellFormedAddress(const char *text)
{
    char *end = nullptr;
    (void)std::strtol(text, &end, 0);
    return end != text && *end == ':' && end[1] != '\0';
}

void fuzzAddress(const HeapText &t)
{
    resetParams();
    // One option per line: the list must hold the accepted ones, last first.
    std::vector<char *> accepted;
    char *line = t.s;
    for (;;) {
        char *nl = std::strchr(line, '\n');
        if (nl != nullptr)
            *nl = '\0';
        int r = parseAddressOption(&appParams.regions, line);
        FUZZ_CHECK(r == (wellFormedAddress(line) ? 0 : -1));
        if (r == 0)
            accepted.push_back(line);
        if (nl == nullptr)
            break;
        line = nl + 1;
    }

    RegionNode *sentinel = &appParams.regions;
    RegionNode *node = sentinel->next;
    for (size_t k = accepted.size(); k-- > 0;) {
        FUZZ_CHECK(node != sentinel);
        FUZZ_CHECK(node->next->prev == node && node->prev->next == node);
        char *end = nullptr;
        long long start = std::strtoll(accepted[k], &end, 0);
        FUZZ_CHECK(node->block.start == static_cast<uint32_t>(clamp32(start)));
        FUZZ_CHECK(node->block.size == 0);
        FUZZ_CHECK(std::strcmp(node->block.name, "User Block") == 0);
        FUZZ_CHECK(std::strcmp(node->block.shortName, "usr") == 0);
        FUZZ_CHECK(node->file == end + 1);
        node = node->next;
    }
    FUZZ_CHECK(node == sentinel);
    FUZZ_CHECK(freeRegions(sentinel) == accepted.size());
}

// ---- numbers ----

void fuzzNumber(const HeapText &t, uint8_t param)
{
    // Bases as strtol takes them: 0 or 2 to 36.
    int base = param % 36 == 0 ? 0 : param % 36 + 1;
    const int32_t untouched = 0x5A5A5A5A;
    int32_t out = untouched;
    int r = parseNumberRadix(t.s, &out, base);
    char *end = nullptr;
    long long v = std::strtoll(t.s, &end, base);
    if (*end == '\0') {
        FUZZ_CHECK(r == 1);
        FUZZ_CHECK(out == clamp32(v));
    } else {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(out == untouched);
    }
    if (base == 0) {
        int32_t out0 = untouched;
        FUZZ_CHECK(parseNumber(t.s, &out0) == r);
        FUZZ_CHECK(out0 == out);
    }
}

// ---- parseString ----

regex_t patterns[3];
bool patternsReady = false;

void fuzzString(const HeapText &t, uint8_t param)
{
    int minLength = (param & 7) - 1;
    int maxLength = ((param >> 3) & 15) - 1;
    const regex_t *pattern = (param & 0x80) != 0 ? &patterns[t.len % 3] : nullptr;
    regmatch_t matches[3];
    int r = parseString(t.s, minLength, maxLength, pattern, 3, matches, 0);
    bool want = true;
    if (maxLength > 0 && t.len > static_cast<size_t>(maxLength))
        want = false;
    if (minLength > 0 && t.len < static_cast<size_t>(minLength))
        want = false;
    if (want && pattern != nullptr) {
        regmatch_t m[3];
        want = regexec(pattern, t.s, 3, m, 0) == 0;
    }
    FUZZ_CHECK(r == (want ? 1 : -1));
    FUZZ_CHECK(parseString(nullptr, minLength, maxLength, pattern, 3, matches, 0) == -1);
}

// ---- IPv4 ----

// One number of a dotted address as the tool's pattern and base-0
// conversion take it, or -1.
long ipPart(const std::string &p)
{
    if (p.empty() || p.size() > 3)
        return -1;
    for (char c : p)
        if (c < '0' || c > '9')
            return -1;
    // Three digits only as 1xx, 0xx, 2[0-4]x or 25[0-5].
    if (p.size() == 3 && !(p[0] == '0' || p[0] == '1' || (p[0] == '2' && (p[1] < '5' ||
                                                              (p[1] == '5' && p[2] <= '5')))))
        return -1;
    // A leading 0 makes the number octal; an 8 or 9 in it fails.
    if (p.size() > 1 && p[0] == '0') {
        long v = 0;
        for (size_t i = 1; i < p.size(); i++) {
            if (p[i] > '7')
                return -1;
            v = v * 8 + (p[i] - '0');
        }
        return v;
    }
    return std::stol(p);
}

int ipModel(const char *text, size_t len, uint32_t *value)
{
    if (len < 7 || len > 15)
        return -1;
    std::string s(text, len);
    uint32_t v = 0;
    size_t from = 0;
    for (int k = 0; k < 4; k++) {
        size_t dot = s.find('.', from);
        if ((k < 3) != (dot != std::string::npos))
            return -1;
        std::string part = s.substr(from, k < 3 ? dot - from : std::string::npos);
        long n = ipPart(part);
        if (n < 0)
            return -1;
        v |= static_cast<uint32_t>(n) << (8 * (3 - k));
        from = dot + 1;
    }
    *value = v;
    return 1;
}

void checkRoundTrip(uint32_t x)
{
    char *buf = static_cast<char *>(std::malloc(16));
    FUZZ_CHECK(formatIP(buf, x) == buf);
    char want[32];
    std::snprintf(want, sizeof want, "%u.%u.%u.%u", x >> 24, (x >> 16) & 0xFFu, (x >> 8) & 0xFFu,
                  x & 0xFFu);
    FUZZ_CHECK(std::strcmp(buf, want) == 0);
    uint32_t back = 0;
    FUZZ_CHECK(parseIP(buf, &back) == 1);
    FUZZ_CHECK(back == x);
    std::free(buf);
}

void fuzzIP(const HeapText &t, uint8_t param)
{
    uint32_t out = 0;
    int r = parseIP(t.s, &out);
    FUZZ_CHECK(r == 1 || r == -1);
    uint32_t want = 0;
    int m = ipModel(t.s, t.len, &want);
    FUZZ_CHECK(r == m);
    if (r == 1) {
        FUZZ_CHECK(out == want);
        // The value is ORed into what the caller had.
        uint32_t pre = 0x01010101u * param;
        uint32_t out2 = pre;
        FUZZ_CHECK(parseIP(t.s, &out2) == 1);
        FUZZ_CHECK(out2 == (pre | want));
        checkRoundTrip(out);
    }
}

// ---- parseHexString ----

void fuzzHex(const HeapText &t, uint8_t param)
{
    int count = param % 20 - 2;
    size_t room = count > 0 ? static_cast<size_t>(count) : 0;
    // Exactly `count` bytes, so a write past them is caught.
    uint8_t *out = static_cast<uint8_t *>(std::malloc(room > 0 ? room : 1));
    std::memset(out, 0xEE, room > 0 ? room : 1);
    int r = parseHexString(t.s, out, count);

    std::vector<uint8_t> want(room, 0xEE);
    int wantR = 1;
    size_t pos = 0;
    for (size_t i = 0; i < room; i++) {
        if (!(isHex(t.s[pos]) && isHex(t.s[pos + 1]))) {
            wantR = -1;
            break;
        }
        want[i] = static_cast<uint8_t>(hexValue(t.s[pos]) << 4 | hexValue(t.s[pos + 1]));
        pos += 2;
        if (t.s[pos] == ':')
            pos++;
    }
    FUZZ_CHECK(r == wantR);
    FUZZ_CHECK(room == 0 || std::memcmp(out, want.data(), room) == 0);
    FUZZ_CHECK(parseHexString(nullptr, out, count) == -1);
    std::free(out);
}

// ---- parseArgs ----

// What a run of the options must leave in the parameters, worked out
// from a first getopt pass of our own. False when the command line would
// end the tool (usage text or a bad option): parseArgs is not called then.
struct ArgsModel {
    int verbosity = 0;
    size_t regions = 0;
    const char *host = nullptr; // the last -s argument, if any
    uint16_t port = 7413;
    std::string device;
    int32_t deepSleep = 1;
    const char *files[3] = {nullptr, nullptr, nullptr};
    uint32_t chunk = 1496;
    AppParams masks;
};

bool modelArgs(int argc, char **argv, ArgsModel *m)
{
    appDefaults(&m->masks);
    int savedOpterr = opterr;
    opterr = 0;
    optind = 0;
    bool ok = true;
    int c;
    while (ok && (c = getopt(argc, argv, "s:p:S:d:w:1:0:a:e:z:vh?")) != -1) {
        switch (c) {
        case 's':
            m->host = optarg;
            break;
        case 'p': {
            // A whole number from 1 to 65535, digits first.
            char *end = nullptr;
            errno = 0;
            unsigned long v = std::strtoul(optarg, &end, 0);
            if (!std::isdigit(static_cast<unsigned char>(optarg[0])) || *end != '\0' ||
                errno != 0 || v < 1 || v > 65535)
                ok = false;
            else
                m->port = static_cast<uint16_t>(v);
            break;
        }
        case 'S':
            if (std::strlen(optarg) > 248)
                ok = false;
            else
                m->device = std::string("\\\\.\\COM") + optarg;
            break;
        case 'd':
            m->deepSleep = optarg[0] == '1' ? 1 : 0;
            break;
        case 'w':
            m->files[0] = optarg;
            break;
        case '0':
            m->files[1] = optarg;
            break;
        case '1':
            m->files[2] = optarg;
            break;
        case 'a':
            if (!wellFormedAddress(optarg))
                ok = false;
            m->regions++;
            break;
        case 'e':
            if (parseEraseOption(&m->masks, optarg) < 0)
                ok = false;
            break;
        case 'z': {
            // A whole number from 1 to 1504, digits first.
            char *end = nullptr;
            errno = 0;
            unsigned long z = std::strtoul(optarg, &end, 0);
            if (!std::isdigit(static_cast<unsigned char>(optarg[0])) || *end != '\0' ||
                errno != 0 || z < 1 || z > 1504)
                ok = false;
            else
                m->chunk = static_cast<uint32_t>(z);
            break;
        }
        case 'v':
            m->verbosity++;
            break;
        default:
            ok = false;
        }
    }
    // A word that is no option nor an option's argument ends the tool.
    if (ok && optind < argc)
        ok = false;
    opterr = savedOpterr;
    return ok;
}

void fuzzArgs(const HeapText &t)
{
    std::vector<char *> tokens;
    static char name[] = "kv_flashprogram";
    tokens.push_back(name);
    for (char *p = std::strtok(t.s, " \t\n"); p != nullptr && tokens.size() < 40;
         p = std::strtok(nullptr, " \t\n"))
        tokens.push_back(p);
    int argc = static_cast<int>(tokens.size());

    // getopt reorders its vector: each pass gets its own copy.
    std::vector<char *> first(tokens);
    first.push_back(nullptr);
    ArgsModel m;
    if (!modelArgs(argc, first.data(), &m))
        return;

    resetParams();
    std::vector<char *> second(tokens);
    second.push_back(nullptr);
    int savedOpterr = opterr;
    opterr = 0;
    RunOptions options;
    CmdlineEnd end;
    FUZZ_CHECK(parseArgs(&appParams, &options, argc, second.data(), &end) == 0);
    opterr = savedOpterr;

    FUZZ_CHECK(appParams.verbosity == m.verbosity);
    if (m.host != nullptr)
        FUZZ_CHECK(appParams.serverHost == m.host);
    else
        FUZZ_CHECK(std::strcmp(appParams.serverHost, "localhost") == 0);
    FUZZ_CHECK(appParams.serverPort == m.port);
    FUZZ_CHECK(m.device == appParams.serialDevice);
    FUZZ_CHECK(appParams.deepSleep == m.deepSleep);
    FUZZ_CHECK(appParams.wfFile == m.files[0]);
    FUZZ_CHECK(appParams.af0File == m.files[1]);
    FUZZ_CHECK(appParams.af1File == m.files[2]);
    FUZZ_CHECK(appParams.chunkSize == m.chunk);
    FUZZ_CHECK(appParams.baudRate == 115200);
    FUZZ_CHECK(masksEqual(appParams.wfEraseMask, m.masks.wfEraseMask));
    FUZZ_CHECK(masksEqual(appParams.af0EraseMask, m.masks.af0EraseMask));
    FUZZ_CHECK(masksEqual(appParams.af1EraseMask, m.masks.af1EraseMask));
    FUZZ_CHECK(freeRegions(&appParams.regions) == m.regions);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    appDefaults(&appParams);
    const char *sources[3] = {"^[a-z]+$", "^([0-9]+)-([0-9]+)$", "(ab|c)*d"};
    for (int i = 0; i < 3; i++)
        if (regcomp(&patterns[i], sources[i], REG_EXTENDED) != 0)
            std::abort();
    patternsReady = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t op = data[0] % 8;
    uint8_t param = data[1];
    if (op == 5) {
        // formatIP: the next four raw bytes are the address.
        uint32_t x = 0;
        for (size_t i = 0; i < 4 && 2 + i < size; i++)
            x |= static_cast<uint32_t>(data[2 + i]) << (8 * i);
        checkRoundTrip(x);
        return 0;
    }
    HeapText t(data + 2, size - 2);
    switch (op) {
    case 0:
        fuzzErase(t);
        break;
    case 1:
        fuzzAddress(t);
        break;
    case 2:
        fuzzNumber(t, param);
        break;
    case 3:
        fuzzString(t, param);
        break;
    case 4:
        fuzzIP(t, param);
        break;
    case 6:
        fuzzHex(t, param);
        break;
    default:
        fuzzArgs(t);
        break;
    }
    return 0;
}
