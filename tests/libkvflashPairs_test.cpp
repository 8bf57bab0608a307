// Pairs of arguments of the C library's calls (include/kvflash.h), from one
// table: each call lists its parameters, each with values that work and
// values that the call must refuse; every pair of values of two parameters
// of one call is generated, the others keep their first (working) value.
// What the call must return is worked out from the values: a refusal
// decides in the order in which the library checks (rank), so that of two
// bad arguments the first one checked names the error. After a call the
// context must still serve a good call, the failure must be named as
// documented ("STEP: TEXT"), and at the end every registration at the
// emulator must have ended. A new call, parameter or value is one entry.
//
// Every pair has a context of its own, against one emulator over TCP,
// side by side in a bounded pool (contexts share nothing); the serial
// line takes one client at a time, so its pairs run one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kvflash.h>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Emulator;
using kvtest::TempDir;

constexpr uint32_t AF1 = 0x08000000;
constexpr size_t BLOCK = 0x20800;

// What every call of AF1 programs or compares: one pattern for the whole
// block, so that calls side by side write the same bytes (flash only
// clears bits) and every verify finds them.
const Bytes &pattern()
{
    static const Bytes p = kvtest::patternBytes(BLOCK, 21);
    return p;
}

// The state of the context when the call is made.
enum class Context { Open, NotOpen, Stopped };

// Every argument of every call; each call reads what it takes.
struct Args {
    Context context = Context::Open;
    const char *block = "AF1";
    uint32_t address = AF1;
    size_t size = 3000;
    uint32_t chunk = 0;
    unsigned flags = 0;
    uint64_t pages = 1u << 4;
    bool nullBuffer = false; // data, out or in_use NULL
    std::string host = "127.0.0.1";
    bool nullHost = false;
    bool otherPort = false; // a port nobody serves
    const char *client = nullptr;
    uint32_t idleMs = 0;
    std::string device; // filled with the emulator's line
    bool nullDevice = false;
    int preamble = 0;
};

struct Value {
    std::string label;
    std::function<void(Args &)> set;
    // A value that decides the result (a refusal, or an early 0): the one
    // with the lowest rank among the pair's deciding values does.
    bool decides = false;
    int rank = 0;
    int result = 0; // 0 or the negated error number
};

Value ok(const std::string &label, std::function<void(Args &)> set)
{
    return {label, std::move(set), false, 0, 0};
}

Value bad(const std::string &label, std::function<void(Args &)> set, int rank, int err)
{
    return {label, std::move(set), true, rank, -err};
}

struct Parameter {
    std::string name;
    std::vector<Value> values; // the first one is the default and works
};

struct Call {
    std::string name;
    bool serial = false; // needs the serial line
    bool opens = false;  // opens the link itself
    std::vector<Parameter> parameters;
    std::function<int(kvflash *, const Args &, uint8_t *scratch)> invoke;
};

// The context as a parameter: the stop is checked before anything else;
// where the link is checked depends on the call.
Parameter contextParameter(int notOpenRank)
{
    return {"context",
            {ok("open", [](Args &) {}),
             bad("not open", [](Args &a) { a.context = Context::NotOpen; }, notOpenRank, ENOTCONN),
             bad("stopped", [](Args &a) { a.context = Context::Stopped; }, -1, EINTR)}};
}

Parameter blockParameter(const char *good)
{
    return {"block",
            {ok(good, [good](Args &a) { a.block = good; }),
             ok("lower case", [](Args &a) { a.block = "af1"; }),
             bad("AF7", [](Args &a) { a.block = "AF7"; }, 0, EINVAL),
             bad("NULL", [](Args &a) { a.block = nullptr; }, 0, EINVAL)}};
}

Parameter erasedBlock()
{
    return {"block",
            {ok("AF0", [](Args &a) { a.block = "AF0"; }),
             ok("lower case", [](Args &a) { a.block = "af0"; }),
             bad("AF7", [](Args &a) { a.block = "AF7"; }, 0, EINVAL),
             bad("NULL", [](Args &a) { a.block = nullptr; }, 0, EINVAL)}};
}

const uint8_t *dataFor(const Args &a)
{
    if (a.nullBuffer)
        return nullptr;
    const bool inAf1 = a.address >= AF1 && a.address < AF1 + BLOCK;
    return pattern().data() + (inAf1 ? a.address - AF1 : 0);
}

std::vector<Call> calls()
{
    return {
        // AF0 only: AF1 keeps the pattern.
        {"kvflash_erase",
         false,
         false,
         {contextParameter(1), erasedBlock()},
         [](kvflash *m, const Args &a, uint8_t *) { return kvflash_erase(m, a.block); }},
        {"kvflash_erase_pages",
         false,
         false,
         {contextParameter(1),
          erasedBlock(),
          {"pages",
           {ok("page 4", [](Args &a) { a.pages = 1u << 4; }),
            ok("none", [](Args &a) { a.pages = 0; }),
            ok("all", [](Args &a) { a.pages = ~uint64_t{0}; })}}},
         [](kvflash *m, const Args &a, uint8_t *) {
             return kvflash_erase_pages(m, a.block, a.pages);
         }},
        {"kvflash_program",
         false,
         false,
         {contextParameter(1),
          blockParameter("AF1"),
          {"size",
           {ok("3000", [](Args &a) { a.size = 3000; }),
            ok("whole block", [](Args &a) { a.size = BLOCK; }),
            bad("0", [](Args &a) { a.size = 0; }, 2, ENODATA),
            bad("block + 1", [](Args &a) { a.size = BLOCK + 1; }, 3, EFBIG)}},
          {"data",
           {ok("bytes", [](Args &) {}),
            bad("NULL", [](Args &a) { a.nullBuffer = true; }, 2, ENODATA)}},
          {"chunk",
           {ok("0", [](Args &a) { a.chunk = 0; }), ok("1504", [](Args &a) { a.chunk = 1504; }),
            bad("1505", [](Args &a) { a.chunk = 1505; }, 4, EINVAL)}},
          {"flags",
           {ok("0", [](Args &a) { a.flags = 0; }),
            ok("KVFLASH_MORE", [](Args &a) { a.flags = KVFLASH_MORE; })}}},
         [](kvflash *m, const Args &a, uint8_t *) {
             return kvflash_program(m, a.block, dataFor(a), a.size, a.chunk, a.flags);
         }},
        {"kvflash_program_at",
         false,
         false,
         {contextParameter(0),
          {"address",
           {ok("0x0801F800", [](Args &a) { a.address = 0x0801F800; }),
            ok("0x08020000", [](Args &a) { a.address = 0x08020000; }),
            bad("0x20000000", [](Args &a) { a.address = 0x20000000; }, 1, EFAULT)}},
          {"size",
           {ok("16", [](Args &a) { a.size = 16; }),
            bad("0", [](Args &a) { a.size = 0; }, 2, ENODATA),
            bad("past AF1", [](Args &a) { a.size = 0x1001; }, 3, EFBIG)}},
          {"chunk",
           {ok("0", [](Args &a) { a.chunk = 0; }),
            bad("1505", [](Args &a) { a.chunk = 1505; }, 4, EINVAL)}}},
         [](kvflash *m, const Args &a, uint8_t *) {
             return kvflash_program_at(m, a.address, dataFor(a), a.size, a.chunk, a.flags);
         }},
        {"kvflash_verify",
         false,
         false,
         {contextParameter(1),
          blockParameter("AF1"),
          {"size",
           {ok("3000", [](Args &a) { a.size = 3000; }),
            ok("whole block", [](Args &a) { a.size = BLOCK; }),
            bad("0", [](Args &a) { a.size = 0; }, 2, ENODATA),
            bad("block + 1", [](Args &a) { a.size = BLOCK + 1; }, 3, EINVAL)}},
          {"data",
           {ok("bytes", [](Args &) {}),
            bad("NULL", [](Args &a) { a.nullBuffer = true; }, 2, ENODATA)}}},
         [](kvflash *m, const Args &a, uint8_t *) {
             return kvflash_verify(m, a.block, dataFor(a), a.size);
         }},
        {"kvflash_read",
         false,
         false,
         {contextParameter(0),
          {"address",
           {ok("AF1", [](Args &a) { a.address = AF1; }),
            ok("RTC RAM", [](Args &a) { a.address = 0x07001000; }),
            bad("0x20000000", [](Args &a) { a.address = 0x20000000; }, 2, EINVAL)}},
          {"size",
           {ok("16", [](Args &a) { a.size = 16; }),
            // Nothing to read succeeds before the other arguments count.
            {"0", [](Args &a) { a.size = 0; }, true, 1, 0},
            bad("0x20801", [](Args &a) { a.size = BLOCK + 1; }, 2, EINVAL)}},
          {"out",
           {ok("buffer", [](Args &) {}),
            bad("NULL", [](Args &a) { a.nullBuffer = true; }, 2, EINVAL)}}},
         [](kvflash *m, const Args &a, uint8_t *scratch) {
             return kvflash_read(m, a.address, a.nullBuffer ? nullptr : scratch, a.size);
         }},
        {"kvflash_page_map",
         false,
         false,
         {contextParameter(1),
          blockParameter("AF1"),
          {"in_use",
           {ok("pointer", [](Args &) {}),
            bad("NULL", [](Args &a) { a.nullBuffer = true; }, 0, EINVAL)}}},
         [](kvflash *m, const Args &a, uint8_t *) {
             uint64_t used = 0;
             return kvflash_page_map(m, a.block, a.nullBuffer ? nullptr : &used);
         }},
        {"kvflash_open_server",
         false,
         true,
         {{"host",
           {ok("127.0.0.1", [](Args &) {}),
            ok("localhost", [](Args &a) { a.host = "localhost"; }),
            bad("empty", [](Args &a) { a.host = ""; }, 0, EINVAL),
            bad("NULL", [](Args &a) { a.nullHost = true; }, 0, EINVAL)}},
          {"port",
           {ok("the emulator's", [](Args &) {}),
            bad("nobody's", [](Args &a) { a.otherPort = true; }, 1, ECONNREFUSED)}},
          {"client",
           {ok("NULL", [](Args &a) { a.client = nullptr; }),
            ok("named", [](Args &a) { a.client = "pairs"; })}},
          {"idle_ms",
           {ok("0", [](Args &a) { a.idleMs = 0; }), ok("5000", [](Args &a) { a.idleMs = 5000; })}}},
         nullptr},
        {"kvflash_open_serial",
         true,
         true,
         {{"device",
           {ok("the emulator's", [](Args &) {}),
            bad("empty", [](Args &a) { a.device = ""; }, 0, EINVAL),
            bad("NULL", [](Args &a) { a.nullDevice = true; }, 0, EINVAL),
            bad("missing", [](Args &a) { a.device = "/nonexistent/tty"; }, 1, ENOENT)}},
          {"preamble", {ok("0", [](Args &a) { a.preamble = 0; }), ok("1", [](Args &a) { a.preamble = 1; })}}},
         nullptr},
    };
}

struct Pair {
    const Call *call;
    const Value *a, *b;
    std::string name() const { return call->name + " " + a->label + " + " + b->label; }
    int expected() const
    {
        const Value *first = nullptr;
        for (const Value *v : {a, b})
            if (v->decides && (first == nullptr || v->rank < first->rank))
                first = v;
        return first != nullptr ? first->result : 0;
    }
};

std::vector<Pair> pairsOf(const std::vector<Call> &all)
{
    std::vector<Pair> pairs;
    for (const Call &c : all)
        for (size_t i = 0; i < c.parameters.size(); i++)
            for (size_t j = i + 1; j < c.parameters.size(); j++)
                for (const Value &a : c.parameters[i].values)
                    for (const Value &b : c.parameters[j].values)
                        pairs.push_back({&c, &a, &b});
    return pairs;
}

struct Links {
    std::string port;       // the TCP emulator's
    std::string tty;        // the serial emulator's line
    uint16_t unused = 0;    // a port nobody serves
};

// The problems of one pair; none when it did as the table says.
std::vector<std::string> runPair(const Pair &pair, const Links &links)
{
    std::vector<std::string> problems;
    const Call &call = *pair.call;
    Args args;
    args.device = links.tty;
    for (const Parameter &p : call.parameters)
        p.values.front().set(args);
    pair.a->set(args);
    pair.b->set(args);
    const int expected = pair.expected();

    kvflash *m = kvflash_new();
    if (m == nullptr)
        return {"kvflash_new failed"};
    auto openServer = [&](const Args &a) {
        const uint16_t port = a.otherPort ? links.unused : static_cast<uint16_t>(std::stoi(links.port));
        return kvflash_open_server(m, a.nullHost ? nullptr : a.host.c_str(), port, a.client, a.idleMs);
    };
    int r = 0;
    std::vector<uint8_t> scratch(BLOCK + 1);
    if (call.opens) {
        r = call.serial ? kvflash_open_serial(m, args.nullDevice ? nullptr : args.device.c_str(),
                                              args.preamble)
                        : openServer(args);
    } else {
        if (args.context != Context::NotOpen && openServer(Args{}) != 0) {
            problems.push_back(std::string("cannot open: ") + kvflash_message(m));
            kvflash_free(m);
            return problems;
        }
        if (args.context == Context::Stopped)
            kvflash_stop(m);
        r = call.invoke(m, args, scratch.data());
    }
    if (r != expected)
        problems.push_back("returned " + std::to_string(r) + ", expected " +
                           std::to_string(expected) + " (" + kvflash_message(m) + ")");
    // A failure names its step and error; a success leaves nothing.
    const std::string step = kvflash_step(m), message = kvflash_message(m);
    if (r < 0 && (kvflash_errno(m) != -r || step.empty() ||
                  message != step + ": " + std::strerror(-r)))
        problems.push_back("failure named as step '" + step + "' errno " +
                           std::to_string(kvflash_errno(m)) + " message '" + message + "'");
    if (r == 0 && (!step.empty() || kvflash_errno(m) != 0 || !message.empty()))
        problems.push_back("a success left '" + message + "'");
    // A refused argument leaves the link as it was: a good call still works.
    const bool open = call.opens ? r == 0 : args.context == Context::Open;
    if (open && kvflash_read(m, AF1, scratch.data(), 16) != 0)
        problems.push_back(std::string("the link no longer serves a read: ") + kvflash_message(m));
    if (kvflash_close(m) != 0)
        problems.push_back(std::string("close: ") + kvflash_message(m));
    kvflash_free(m);
    return problems;
}

// One module each: its emulator, with AF1 holding the pattern before the
// pairs begin, so that a verify finds it whichever pairs have run. A
// module takes one download at a time, so each worker has its own. The
// emulators are all started before any worker opens a link: a child
// forked while the serial line is open holds its lock until it execs, and
// the next open would find the line busy.
struct Module {
    TempDir dir;
    Emulator emu;
    Links links;
    bool serial;
    std::vector<std::string> problems;

    explicit Module(bool onSerial) : serial(onSerial)
    {
        links.tty = dir.file("tty");
        links.unused = kvtest::unusedLoopbackPort();
        std::vector<std::string> args = {"--trace", dir.file("trace")};
        if (serial)
            args.insert(args.end(), {"--uart", "--link", links.tty});
        else
            args.insert(args.end(), {"--port", "0"});
        if (!emu.start(args)) {
            problems.push_back("the emulator did not start: " + emu.ready);
            return;
        }
        links.port = emu.port;
    }

    void programPattern()
    {
        if (!problems.empty())
            return;
        kvflash *m = kvflash_new();
        const int r = serial ? kvflash_open_serial(m, links.tty.c_str(), 0)
                             : kvflash_open_server(m, "127.0.0.1",
                                                   static_cast<uint16_t>(std::stoi(links.port)),
                                                   nullptr, 0);
        if (r != 0 || kvflash_program(m, "AF1", pattern().data(), BLOCK, 0, 0) != 0)
            problems.push_back(std::string("AF1 not programmed: ") + kvflash_message(m));
        kvflash_close(m);
        kvflash_free(m);
    }

    // Every registration ended, every connection closed, the line let go.
    void checkLinkEnded()
    {
        std::vector<kvtest::TraceLine> link;
        auto count = [&](const std::string &event) {
            return std::count_if(link.begin(), link.end(),
                                 [&](const auto &l) { return l.event == event; });
        };
        const bool ended = kvtest::waitUntil([&] {
            link = kvtest::readTrace(dir.file("trace"), "LINK");
            return serial ? count("uart-active") == count("hangup")
                          : count("register") == count("unregister") &&
                                count("connect") == count("disconnect");
        });
        if (!ended)
            problems.push_back("the link was not let go: " + std::to_string(link.size()) +
                               " LINK lines");
        if (emu.stop() != 0)
            problems.push_back("the emulator did not end cleanly");
    }
};

TEST(LibraryPairs, EveryPairOfArgumentsReturnsAsDocumented)
{
    const std::vector<Call> all = calls();
    const std::vector<Pair> pairs = pairsOf(all);
    std::vector<std::vector<std::string>> problems(pairs.size());
    std::vector<size_t> tcp, serial;
    for (size_t i = 0; i < pairs.size(); i++)
        (pairs[i].call->serial ? serial : tcp).push_back(i);
    std::atomic<size_t> next{0};
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    std::vector<std::unique_ptr<Module>> modules;
    for (unsigned w = 0; w <= workers; w++)
        modules.push_back(std::make_unique<Module>(w == workers));
    std::vector<std::thread> pool;
    // The serial line takes one client at a time: its pairs one by one.
    pool.emplace_back([&] {
        Module &module = *modules[workers];
        module.programPattern();
        for (size_t i : serial)
            if (module.problems.empty())
                problems[i] = runPair(pairs[i], module.links);
    });
    for (unsigned w = 0; w < workers; w++)
        pool.emplace_back([&, w] {
            Module &module = *modules[w];
            module.programPattern();
            for (size_t k = next++; k < tcp.size() && module.problems.empty(); k = next++)
                problems[tcp[k]] = runPair(pairs[tcp[k]], module.links);
        });
    for (std::thread &t : pool)
        t.join();

    for (const std::unique_ptr<Module> &module : modules) {
        module->checkLinkEnded();
        for (const std::string &p : module->problems)
            ADD_FAILURE() << p;
    }
    size_t failed = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (problems[i].empty())
            continue;
        failed++;
        std::string text;
        for (const std::string &p : problems[i])
            text += "\n  " + p;
        ADD_FAILURE() << pairs[i].name() << ":" << text;
    }
    std::cout << pairs.size() << " pairs of arguments, " << failed << " failed\n";
}

} // namespace
