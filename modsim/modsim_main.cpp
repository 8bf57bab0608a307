// kv_modsim: an emulated module, reached either through an emulated debug
// server on TCP or over a pseudo-terminal that stands for the serial line.
//
// Exit status: 0 after a signal (SIGINT, SIGTERM, SIGHUP), the end of a
// --once session, --help or --version; 1 when the emulator cannot start,
// its loop fails, a flash block cannot be saved or --help or --version
// cannot write standard output; 2 for a usage error.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "ModsimModel.h"
#include "ModsimServer.h"
#include "ModsimTrace.h"
#include "runParams.h"

namespace {

const char *progName = "kv_modsim";

// The stream is a parameter, though --help passes stdout. The two %s places take the program name
// and the fault list, so the order of the arguments must follow the text.
void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: %s [OPTION]...\n"
                 "Emulate a Korvalan module behind a debug server (TCP) or on a serial line\n"
                 "(a pseudo-terminal), for kv_flashprogram.\n"
                 "\n"
                 "Transport:\n"
                 "  --tcp                 serve the debug-server protocol (default)\n"
                 "  --host ADDR           address to listen on [127.0.0.1]\n"
                 "  --port N              TCP port; 0 picks a free one [7413]\n"
                 "  --server-version X.Y.Z  version answered to identify [1.0.0]\n"
                 "  --refuse-register     answer registrations with FF 00 (refused)\n"
                 "  --uart                be the module on a pseudo-terminal\n"
                 "  --link PATH           keep a symbolic link to the pseudo-terminal at PATH\n"
                 "  --baud N              pace the serial line at N baud, both directions,\n"
                 "                        10 bit times per byte; 0 = unpaced [0]\n"
                 "  --adapter-latency MS  hold bytes to the tool until 62 are pending or MS\n"
                 "                        milliseconds have passed, as a USB serial adapter\n"
                 "                        does; 0 = send at once [0]\n"
                 "\n"
                 "Module:\n"
                 "  --flash-dir DIR       keep the flash blocks in DIR/wf.bin, af0.bin, af1.bin\n"
                 "                        (loaded at start, saved after every change; one\n"
                 "                        emulator per DIR; a failed save ends the emulator)\n"
                 "  --identity N          the word at 0x0500009C [2]\n"
                 "  --erase-page-ms N     time until a page erase shows done [0]\n"
                 "  --erase-mass-ms N     time until a mass erase shows done [0]\n"
                 "  --flash-timing T      the module's own flash times, T as KEY=N pairs\n"
                 "                        joined by commas: erase-ms (a page erase), mass-ms\n"
                 "                        (a mass erase; default erase-ms), program-us (each\n"
                 "                        flash page a copy writes), copy-ns (each byte a\n"
                 "                        copy moves); an erase or a copy keeps the module\n"
                 "                        from answering until it is done [all 0]\n"
                 "  --fault FAULT         inject a fault; may be repeated (see below)\n"
                 "\n"
                 "Run:\n"
                 "  --trace FILE          write one line per frame and flash event to FILE\n"
                 "  --once                exit when the first client that used the module leaves\n"
                 "                        (serial line: when the port is closed after a frame)\n"
                 "  --ready-file FILE     also write the ready line to FILE\n"
                 "  -h, --help            show this text and exit\n"
                 "  --version             show the name and version and exit\n"
                 "\n"
                 "Faults (K counts from 1):\n"
                 "%s"
                 "\n"
                 "When ready, the first line on standard output is\n"
                 "  kv_modsim: listening on ADDR:PORT    or    kv_modsim: uart on /dev/pts/N\n",
                 progName, MODSIM_FAULT_HELP);
}

// Ends the process with status 2, for mistakes on the command line. Being noreturn, it lets
// callers go on without a return or break after it.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", progName, message.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", progName);
    std::exit(2);
}

// Ends the process with status 1, for failures after the command line was accepted. The message
// often contains strerror(errno), which the caller must build before anything else can change
// errno.
[[noreturn]] void runtimeError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", progName, message.c_str());
    std::exit(1);
}

// Parses an unsigned option value or ends with a usage error, so callers get only values from 0 to
// max. Base 0 lets the user write decimal, 0x hexadecimal or octal with a leading zero: 16, 0x10
// and 020 are the same number.
uint32_t number(const char *option, const char *text, uint32_t max)
{
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    // strtoull accepts a minus sign and wraps the value, hence the test of the first character.
    // The test of *end refuses trailing text such as "10ms". As max is a uint32_t, the cast below
    // loses nothing.
    if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || v > max)
        usageError(std::string("invalid value '") + text + "' for " + option + " (0 to " +
                   std::to_string(max) + ")");
    return static_cast<uint32_t>(v);
}

void parseVersion(const char *text, uint8_t version[3])
{
    unsigned a, b, c;
    char tail;
    // The %c catches anything after the third number: "1.2.3" converts three items and passes,
    // "1.2.3x" converts four and "1.2" two, and both are refused. The range tests keep the casts
    // to a byte lossless.
    if (std::sscanf(text, "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 255 || c > 255)
        usageError(std::string("invalid --server-version '") + text + "' (MAJ.MIN.PATCH, each 0-255)");
    version[0] = static_cast<uint8_t>(a);
    version[1] = static_cast<uint8_t>(b);
    version[2] = static_cast<uint8_t>(c);
}

// The status after --help or --version: 0 only when the text got out (a
// full disk or a closed pipe is a failure a script should see).
int endWithStdout()
{
    // Output to a file or pipe may sit in the buffer until the flush, so a write error can first
    // appear here. ferror adds the errors of earlier writes, which a successful flush would not
    // report.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", progName, std::strerror(errno));
    return 1;
}

void writeReadyFile(const std::string &path, const std::string &line)
{
    // The text is written under a temporary name in the same directory and then renamed, so a
    // script waiting for the file never reads a half-written line, and the rename stays within one
    // file system.
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    // The order matters: fclose can report a write error that fputs did not see, and the rename
    // must come only after the data has been written out successfully. The chain stops at the
    // first failure, so errno describes that step.
    if (f == nullptr || std::fputs(line.c_str(), f) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), path.c_str()) != 0)
        runtimeError("cannot write ready file " + path + ": " + std::strerror(errno));
}

} // namespace

// Reads the options, turns the stop signals into a descriptor, prepares the trace and the module,
// then opens one of the two servers and runs its loop until it ends. The ready line is given out
// only after the server's open() has succeeded, so whoever waits for it can connect at once.
int main(int argc, char **argv)
{
    // Numbering from 256 keeps the long options clear of the characters getopt_long can return,
    // here 'h', ':' and '?'.
    enum {
        OPT_TCP = 256, OPT_UART, OPT_HOST, OPT_PORT, OPT_SERVER_VERSION, OPT_REFUSE, OPT_LINK, OPT_BAUD,
        OPT_FLASH_DIR, OPT_TRACE, OPT_IDENTITY, OPT_PAGE_MS, OPT_MASS_MS, OPT_FLASH_TIMING, OPT_FAULT, OPT_ONCE,
        OPT_READY, OPT_LATENCY, OPT_SHOW_VERSION,
    };
    static const option longOptions[] = {
        {"tcp", no_argument, nullptr, OPT_TCP},
        {"uart", no_argument, nullptr, OPT_UART},
        {"host", required_argument, nullptr, OPT_HOST},
        {"port", required_argument, nullptr, OPT_PORT},
        {"server-version", required_argument, nullptr, OPT_SERVER_VERSION},
        {"refuse-register", no_argument, nullptr, OPT_REFUSE},
        {"link", required_argument, nullptr, OPT_LINK},
        {"baud", required_argument, nullptr, OPT_BAUD},
        {"adapter-latency", required_argument, nullptr, OPT_LATENCY},
        {"flash-dir", required_argument, nullptr, OPT_FLASH_DIR},
        {"trace", required_argument, nullptr, OPT_TRACE},
        {"identity", required_argument, nullptr, OPT_IDENTITY},
        {"erase-page-ms", required_argument, nullptr, OPT_PAGE_MS},
        {"erase-mass-ms", required_argument, nullptr, OPT_MASS_MS},
        {"flash-timing", required_argument, nullptr, OPT_FLASH_TIMING},
        {"fault", required_argument, nullptr, OPT_FAULT},
        {"once", no_argument, nullptr, OPT_ONCE},
        {"ready-file", required_argument, nullptr, OPT_READY},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_SHOW_VERSION},
        {nullptr, 0, nullptr, 0},
    };

    // The last of --tcp and --uart on the command line wins.
    bool uart = false;
    // Zero is a valid baud rate and latency, so the values cannot show whether the option was
    // given; these flags can.
    bool linkGiven = false, baudGiven = false, latencyGiven = false;
    ModsimModel::Options model;
    ModsimTcpServer::Options tcp;
    ModsimUartServer::Options serial;
    std::string tracePath, readyPath;
    bool once = false;

    // Silences getopt's own messages. The leading colon in the option string makes a missing
    // argument come back as ':' rather than '?', so the two errors get different texts, both with
    // this program's usual ending.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        switch (c) {
        case OPT_TCP:
            uart = false;
            break;
        case OPT_UART:
            uart = true;
            break;
        case OPT_HOST:
            tcp.host = optarg;
            break;
        case OPT_PORT:
            // The limit of 65535 makes the narrowing cast exact; 0 passes and asks for a free
            // port.
            tcp.port = static_cast<uint16_t>(number("--port", optarg, 65535));
            break;
        case OPT_SERVER_VERSION:
            parseVersion(optarg, tcp.version);
            break;
        case OPT_REFUSE:
            tcp.refuseRegister = true;
            break;
        case OPT_LINK:
            serial.link = optarg;
            linkGiven = true;
            break;
        case OPT_BAUD:
            serial.baud = number("--baud", optarg, 100000000);
            baudGiven = true;
            break;
        case OPT_LATENCY:
            // A minute is far beyond any adapter's timer (they stop at 255 ms)
            // and keeps the nanosecond arithmetic well inside 64 bits.
            serial.adapterLatencyMs = number("--adapter-latency", optarg, 60000);
            latencyGiven = true;
            break;
        case OPT_FLASH_DIR:
            model.flashDir = optarg;
            // An argument such as "--flash-dir=" arrives as an empty string, for example from an
            // unset shell variable, and is refused here instead of being passed on as a folder
            // name.
            if (model.flashDir.empty())
                usageError("--flash-dir needs a directory");
            break;
        case OPT_TRACE:
            tracePath = optarg;
            break;
        case OPT_IDENTITY:
            model.identity = number("--identity", optarg, 0xFFFFFFFFu);
            break;
        case OPT_PAGE_MS:
            // The limit is one hour in milliseconds, as for the mass erase below.
            model.erasePageMs = number("--erase-page-ms", optarg, 3600000);
            break;
        case OPT_MASS_MS:
            model.eraseMassMs = number("--erase-mass-ms", optarg, 3600000);
            break;
        case OPT_FLASH_TIMING: {
            std::string error;
            // The parser works on the model's options directly and supplies the text of the usage
            // error.
            if (ModsimFlashTiming_parse(&model.timing, optarg, &error) < 0)
                usageError(error);
            break;
        }
        case OPT_FAULT: {
            std::string error;
            // Each --fault is parsed into the same object, which is how the option can be
            // repeated.
            if (ModsimFaults_parse(&model.faults, optarg, &error) < 0)
                usageError(error);
            break;
        }
        case OPT_ONCE:
            once = true;
            break;
        case OPT_READY:
            readyPath = optarg;
            break;
        case 'h':
            usage(stdout);
            // Help ends the run during parsing: later options are not looked at, and no file, lock
            // or socket has been touched yet.
            return endWithStdout();
        case OPT_SHOW_VERSION:
            // The package's version: the emulator ships with the tool.
            std::printf("%s %d.%d\n", progName, APP_VERSION_MAJOR, APP_VERSION_MINOR);
            return endWithStdout();
        case ':':
            // getopt_long has already stepped past the option, so the word to quote is the one
            // before optind.
            usageError(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default:
            usageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // getopt_long moves plain words behind the options, so anything left at optind is an argument
    // this program does not take.
    if (optind < argc)
        usageError(std::string("unexpected argument '") + argv[optind] + "'");
    // Checked after the loop because the options may come in any order: "--baud 9600 --uart" is
    // valid, although TCP is still selected when --baud is read.
    if (!uart && (linkGiven || baudGiven))
        usageError("--link and --baud belong to --uart");
    if (!uart && latencyGiven)
        usageError("--adapter-latency belongs to --uart");
    // Both option sets get the flag, since --once is valid for either transport.
    tcp.once = once;
    serial.once = once;

    // Signals arrive as readable data on a descriptor that the loops poll,
    // so that a stop never interrupts a half-written flash file.
    sigset_t stopSignals;
    // The signals must be blocked before the descriptor is created and stay blocked: an unblocked
    // SIGTERM would take its default action and kill the process instead of becoming readable on
    // stopFd.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0)
        runtimeError(std::string("signalfd: ") + std::strerror(errno));
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // emulator by a signal.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the module and the server, which refer to it, so that it is destroyed after
    // them.
    ModsimTrace trace;
    if (!tracePath.empty() && trace.open(tracePath) != 0)
        runtimeError("cannot open trace file " + tracePath + ": " + std::strerror(errno));
    ModsimModel module(model, &trace);
    std::string error;
    // The lock comes first and a failure skips the load, so the flash files are read only while
    // this process holds the folder.
    if (module.lock(&error) != 0 || module.load(&error) != 0)
        runtimeError(error);

    // runErrno keeps the loop's errno, because closing or destroying the server may overwrite it
    // before it is reported.
    int result, runErrno = 0;
    if (uart) {
        // A paced line sleeps to the microsecond; the default timer slack
        // would make every sleep some 50 us late.
        if (serial.baud != 0)
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        ModsimUartServer server(module, trace, serial);
        if (server.open(&error) != 0)
            runtimeError(error);
        // The ready file is written before the line is printed, so a script that has read the line
        // also finds the file.
        std::string ready = "kv_modsim: uart on " + server.slavePath() + "\n";
        if (!readyPath.empty())
            writeReadyFile(readyPath, ready);
        std::fputs(ready.c_str(), stdout);
        // Standard output is fully buffered when it is a pipe; without the flush the waiting
        // script would not see the line while the loop runs.
        std::fflush(stdout);
        result = server.run(stopFd);
        runErrno = errno;
        server.close();
    } else {
        ModsimTcpServer server(module, trace, tcp);
        if (server.open(&error) != 0)
            runtimeError(error);
        // The port is asked of the server rather than taken from the options, as --port 0 leaves
        // the choice to the system.
        std::string ready = "kv_modsim: listening on " + tcp.host + ":" + std::to_string(server.port()) + "\n";
        if (!readyPath.empty())
            writeReadyFile(readyPath, ready);
        std::fputs(ready.c_str(), stdout);
        std::fflush(stdout);
        result = server.run(stopFd);
        runErrno = errno;
    }
    if (result != 0) {
        // A failure recorded by the module, such as a flash block that could not be saved,
        // explains the stop better than errno, so it is reported first.
        if (!module.failure().empty())
            runtimeError(module.failure());
        runtimeError(std::string("event loop failed: ") + std::strerror(runErrno));
    }
    return 0;
}
