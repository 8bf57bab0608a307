/*
 * Supplies the data that tests feed in and decodes what comes back: temporary files, trace lines,
 * byte patterns and wire frames. File helpers raise no error of their own when an open fails;
 * readers then return an empty result. A ScriptedLink hands four static callbacks to its handle,
 * and they share the object's state: send appends to `sent`, and recv draws on `replies` first,
 * then on auto_reply, then on emptyRecvResult. Queue replies before the code under test receives.
 */
#include "testutil.h"

// The portable fixtures; running a program (runProgram) is POSIX and lives
// in testutil_posix.cpp.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

namespace kvtest {

// A directory kvtest.XXXXXX under the system's temporary directory, with a
// random name that nobody holds yet (create_directory says whether it made
// it). When none can be made, path is the temporary directory itself, which
// is then not removed.
TempDir::TempDir()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    // Shared by all TempDir objects and mixed into the seed, so two objects in one process get
    // different seeds even if random_device repeats a value.
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    std::mt19937 gen(seed() ^ counter.fetch_add(1));
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Both bounds are inclusive and sizeof counts the terminating NUL: 63 - 2 = 61 is the index of
    // '9'.
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = "kvtest.";
        for (int i = 0; i < 6; i++)
            name += kChars[pick(gen)];
        fs::path candidate = base / name;
        // A name already taken gives false with ec clear, and a real failure sets ec; both go on
        // to another random name.
        if (fs::create_directory(candidate, ec) && !ec) {
            path = candidate.string();
            return;
        }
    }
    path = base.string();
    owned = false;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (owned)
        std::filesystem::remove_all(path, ec);
}

// Creates or empties the file, but not its folder: "flash/af1.bin" needs subdir("flash") first.
// The path comes back even when the file could not be opened.
std::string TempDir::write(const std::string &name, const std::vector<uint8_t> &bytes) const
{
    std::string p = file(name);
    FILE *f = std::fopen(p.c_str(), "wb");
    if (f) {
        // An empty vector's data() may be null; skipping the write still leaves an empty file.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return p;
}

std::string TempDir::subdir(const std::string &name) const
{
    std::string p = file(name);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
}

bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // Its own running time is not bounded.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string TraceLine::operator[](const std::string &key) const
{
    // find, because the map's own operator[] would insert the missing key and is not const. A
    // field written as "key=" also reads as "".
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

std::vector<TraceLine> readTrace(const std::string &path, const std::string &tag, const std::string &event)
{
    std::vector<TraceLine> out;
    std::ifstream in(path);
    std::string line;
    const std::string tagWord = " " + tag + " ";
    while (std::getline(in, line)) {
        // A cheap test on the raw line, before any parsing. It can also match a later word, so the
        // parsed tag is compared again below.
        if (!tag.empty() && line.find(tagWord) == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string stamp, word;
        TraceLine t;
        words >> stamp >> t.tag;
        if (!tag.empty() && t.tag != tag)
            continue;
        t.seconds = std::strtod(stamp.c_str(), nullptr);
        while (words >> word) {
            auto eq = word.find('=');
            if (eq == std::string::npos) {
                // Later bare words are kept only in `text`.
                if (t.event.empty())
                    t.event = word;
            } else {
                // Splits at the first '=', so "a=b=c" gives field a the value "b=c". A repeated
                // key keeps its last value.
                t.fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        // Checked only after the whole line is parsed, since key=value words may stand before the
        // event.
        if (!event.empty() && t.event != event)
            continue;
        t.text = line;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<uint8_t> readFile(const std::string &path)
{
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "", "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A xorshift generator: the same seed gives the same bytes on each run, and a shorter pattern is a
// prefix of a longer one. Seed 0 starts from x = 12345, and its first byte is 0x7A.
std::vector<uint8_t> patternBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

std::vector<uint8_t> frameBytes(const KHI_Frame &f)
{
    const uint8_t *b = KHI_Frame_bytes(&f);
    size_t len = KHI_Frame_length(&f);
    // Keeps a frame whose length field exceeds the maximum payload from being read past its end.
    if (len > KHI_MAX_PAYLOAD)
        len = KHI_MAX_PAYLOAD;
    return std::vector<uint8_t>(b, b + KHI_HEADER_SIZE + len);
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    // Room for a space, two digits and the NUL.
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", bytes[i]);
        s += b;
    }
    return s;
}

static uint32_t le32(const std::vector<uint8_t> &w, size_t off)
{
    // Gives 0 for a word that does not fit, so describeFrame can print a truncated frame.
    if (off + 4 > w.size())
        return 0;
    return static_cast<uint32_t>(w[off]) | (static_cast<uint32_t>(w[off + 1]) << 8) |
           (static_cast<uint32_t>(w[off + 2]) << 16) | (static_cast<uint32_t>(w[off + 3]) << 24);
}

std::string describeFrame(const std::vector<uint8_t> &w)
{
    std::ostringstream os;
    if (w.size() < 6)
        return "short frame [" + hex(w) + "]";
    // The length the header claims, low byte first; it is not compared with the bytes present.
    unsigned len = w[4] | (w[5] << 8);
    os << "svc " << unsigned(w[0]) << " len " << len;
    const size_t p = 6;
    if (w.size() > p) {
        char buf[160];
        unsigned sub = w[p];
        // Twelve bytes cover sub, address and width only; a frame that ends there shows val 0
        // through le32. A frame too short for its branch falls through to the plain sub line.
        if (w[0] == 7 && w.size() >= p + 6)
            std::snprintf(buf, sizeof buf, " romdbg sub %u addr 0x%08X width %u val 0x%08X", sub,
                          le32(w, p + 1), w[p + 5], le32(w, p + 6));
        else if (w[0] == 2 && sub == 1 && w.size() >= p + 12)
            std::snprintf(buf, sizeof buf, " dl seq %u total %u chunk %u addr 0x%08X", w[p + 1],
                          le32(w, p + 2), w[p + 6] | (w[p + 7] << 8), le32(w, p + 8));
        else if (w[0] == 2 && w.size() >= p + 22)
            std::snprintf(buf, sizeof buf,
                          " copy sub 0x%02X seq %u dst 0x%08X len %u src 0x%08X sum 0x%08X last 0x%08X",
                          sub, w[p + 1], le32(w, p + 2), le32(w, p + 6), le32(w, p + 10),
                          le32(w, p + 14), le32(w, p + 18));
        else
            std::snprintf(buf, sizeof buf, " sub 0x%02X", sub);
        os << buf;
    }
    // Raw bytes are added for small frames only, so data chunks do not swamp a failure message.
    if (w.size() <= 40)
        os << " [" << hex(w) << "]";
    return os.str();
}

std::vector<uint8_t> makeFrame(uint8_t service, const std::vector<uint8_t> &payload)
{
    // Zero-filled, so header bytes 1 to 3 stay 0. The length field has 16 bits, low byte first:
    // 300 payload bytes give 0x2C, 0x01.
    std::vector<uint8_t> f(KHI_HEADER_SIZE + payload.size());
    f[0] = service;
    f[4] = static_cast<uint8_t>(payload.size() & 0xFF);
    f[5] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + KHI_HEADER_SIZE);
    return f;
}

std::vector<uint8_t> serverMessage(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> m(4 + payload.size());
    m[0] = 0xB4;
    m[1] = type;
    m[2] = static_cast<uint8_t>(payload.size() & 0xFF);
    m[3] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), m.begin() + 4);
    return m;
}

static int scriptedOpen(KHI_Handle *h)
{
    // The cast works because khi is the first member and so shares the object's address; the other
    // callbacks rely on this too.
    reinterpret_cast<ScriptedLink *>(h)->opens++;
    return 0;
}

static int scriptedClose(KHI_Handle *h)
{
    reinterpret_cast<ScriptedLink *>(h)->closes++;
    return 0;
}

static int scriptedSend(KHI_Handle *h, const KHI_Frame *f)
{
    auto *s = reinterpret_cast<ScriptedLink *>(h);
    // Taken before the push, so failSendAt counts from 0. A failing send is still recorded in
    // `sent`.
    int index = static_cast<int>(s->sent.size());
    s->sent.push_back(frameBytes(*f));
    if (index == s->failSendAt)
        return s->sendResult;
    return static_cast<int>(KHI_HEADER_SIZE + KHI_Frame_length(f));
}

static int scriptedRecv(KHI_Handle *h, KHI_Frame *f)
{
    auto *s = reinterpret_cast<ScriptedLink *>(h);
    s->recvCalls++;
    ScriptedLink::Reply r;
    if (!s->replies.empty()) {
        r = s->replies.front();
        s->replies.pop_front();
    } else if (s->auto_reply && !s->sent.empty()) {
        std::vector<uint8_t> frame;
        // The responder sees the newest sent frame, which is not consumed: a second recv without a
        // new send asks about the same one.
        if (!s->auto_reply(s, s->sent.back(), frame))
            return s->emptyRecvResult;
        r = {0, frame};
    } else {
        return s->emptyRecvResult;
    }
    // A scripted failure leaves the caller's frame untouched.
    if (r.result < 0)
        return r.result;
    // Clipped to the record's size; after a shorter reply, the rest of the caller's frame keeps
    // its old bytes.
    size_t n = r.frame.size() < KHI_FRAME_SIZE ? r.frame.size() : KHI_FRAME_SIZE;
    std::memcpy(KHI_Frame_bytes(f), r.frame.data(), n);
    // Result 0 means the payload length from the header just copied, without the header size that
    // send includes. A positive result is returned as it stands.
    return r.result > 0 ? r.result : static_cast<int>(KHI_Frame_length(f));
}

ScriptedLink::ScriptedLink()
{
    KHI_Init(&khi, scriptedOpen, scriptedClose, scriptedSend, scriptedRecv);
}

void ScriptedLink::replyPayload(uint8_t service, const std::vector<uint8_t> &payload)
{
    // Queued with result 0, so recv returns the length that makeFrame wrote.
    reply(makeFrame(service, payload));
}

} // namespace kvtest
