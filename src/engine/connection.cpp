#include "connection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvLimits.h"
#include "serialPort.h"

Connection::Connection() : server_(ZSIF_HANDLE_CLOSED), uart_{} {}

Connection::~Connection()
{
    release();
}

static void printBanner(RunContext *ctx, const char *programName)
{
    run_printf(ctx, 2, "%s Ver %d.%d\n", programName, APP_VERSION_MAJOR, APP_VERSION_MINOR);
}

int Connection::openServer(RunContext *ctx, const RunLink &link)
{
    const char *host = link.host.c_str();
    const char *clientName = link.client.c_str();
    // From the first socket on, what a failure must end is the
    // registration (ZSIF_Unregister sends nothing while no socket is open).
    held_ = Held::Registration;
    errno = 0;
    if (ZSIF_StartSockets() != 0)
        return run_fail(ctx, "WinSock Init", EIO);
    printBanner(ctx, clientName);
    run_printf(ctx, 2, "server: %s\n", host);
    run_printf(ctx, 2, "port: %d\n", static_cast<int>(link.port));
    errno = 0;
    if (ZSIF_Init(&server_, host, link.port) < 0) {
        run_hint(ctx, "The host name %s has no IPv4 address (-s HOST)", host);
        return run_fail(ctx, "ZSIF_init", EHOSTUNREACH);
    }
    // --timeout bounds every wait for a server message, connecting
    // included; without it the server is waited for as long as it takes.
    server_.idleTimeoutMs = link.idleMs;
    uint8_t version[3] = {0, 0, 0};
    errno = 0;
    if (ZSIF_Identify(&server_, version) < 0) {
        if (errno == ECONNREFUSED)
            run_hint(ctx, "Nothing listens at %s port %u: is the debug server running there? "
                          "(-s HOST, -p PORT)",
                     host, static_cast<unsigned>(link.port));
        else if (errno == ETIMEDOUT)
            run_hint(ctx, "The debug server at %s port %u did not answer within --timeout", host,
                     static_cast<unsigned>(link.port));
        return run_fail(ctx, "ZSIF_Identify", EPROTO);
    }
    run_printf(ctx, 2, "Identified ZuvoServer Version: %d.%d.%d\n", version[0], version[1],
               version[2]);
    errno = 0;
    if (ZSIF_Register(&server_, clientName, APP_REGISTRATION_WORD) < 0)
        return run_fail(ctx, "ZSIF_Register", EPROTO);
    link_ = &server_.khi;
    return 0;
}

int Connection::openSerial(RunContext *ctx, const RunLink &link)
{
    const char *name = link.device.c_str();
    printBanner(ctx, link.client.c_str());
    // On a terminal the line names the device that is actually opened (on
    // POSIX not the name built from -S); logs and scripts keep the name as
    // it has always been printed.
    char device[KV_DEVICE_SIZE + 16];
    if (!ctx->terminal || serialPort_deviceFor(name, device, sizeof device) < 0)
        std::snprintf(device, sizeof device, "%s", name);
    run_printf(ctx, 2, "Serial Port: %s\n", device);
    run_printf(ctx, 2, "Baud Rate: %d\n", static_cast<int>(link.baud));
    errno = 0;
    // KHIU_Init takes a name that fits the -S buffer (the plan's check
    // refuses a longer one before anything is opened).
    if (link.device.size() >= KV_DEVICE_SIZE) {
        errno = ENAMETOOLONG;
        return run_fail(ctx, "KHIU_Init", EINVAL);
    }
    if (KHIU_Init(&uart_, name, link.baud, link.preamble ? 1 : 0) < 0)
        return run_fail(ctx, "KHIU_Init", EIO);
    uart_.silenceMs = ctx->timeouts.serialSilenceMs;
    link_ = &uart_.khi;
    return 0;
}

// What to try when the serial device does not open.
static void hintSerialOpen(RunContext *ctx, const char *name, int err)
{
    char device[KV_DEVICE_SIZE + 16];
    if (serialPort_deviceFor(name, device, sizeof device) < 0)
        std::snprintf(device, sizeof device, "%s", name);
    if (err == EBUSY)
        run_hint(ctx, "%s is in use by another program: close it, or wait for the other run", device);
    else if (err == EACCES || err == EPERM)
        run_hint(ctx, "No permission to open %s: the user may need to be in its group (dialout)",
                 device);
    else
        run_hint(ctx, "The serial device tried was %s: check the name given with -S", device);
}

// A failure to bring the link up or close it is the link's.
static int linkFailed(RunContext *ctx)
{
    ctx->failure.outcome = RunOutcome::LinkFailed;
    return -1;
}

int Connection::open(RunContext *ctx, const RunLink &link)
{
    RunStopScope stopScope(&ctx->stop);
    if (ctx->sink != nullptr)
        ctx->sink->step("Connect");
    const bool serial = link.kind == RunLink::Serial;
    if ((serial ? openSerial(ctx, link) : openServer(ctx, link)) < 0)
        return linkFailed(ctx);
    errno = 0;
    if (KHI_Open(link_) < 0) {
        if (serial)
            hintSerialOpen(ctx, link.device.c_str(), errno);
        run_fail(ctx, "KHI_Open", EIO);
        return linkFailed(ctx);
    }
    // The port is ours only once it opened: a failed open closed what it
    // had opened itself, and there is no descriptor to give back.
    if (serial)
        held_ = Held::Port;
#ifndef _WIN32
    // Whether the adapter's driver took the request for short reply
    // latency. Only on a terminal: logs and scripts keep exactly the lines
    // they have always had.
    if (serial && ctx->terminal) {
        if (serialPort_lowLatency(&uart_.port))
            run_printf(ctx, 2, "Low latency: on\n");
        else
            run_printf(ctx, 2, "Low latency: not available (%s)\n",
                       std::strerror(uart_.port.lowLatencyError));
    }
#endif
    return 0;
}

int Connection::close(RunContext *ctx)
{
    if (link_ == nullptr)
        return 0;
    RunStopScope stopScope(&ctx->stop);
    errno = 0;
    if (KHI_Close(link_) < 0) {
        run_fail(ctx, "KHI_Close", EIO);
        return linkFailed(ctx);
    }
    // KHI_Close ended the registration or released the port.
    held_ = Held::Nothing;
    link_ = nullptr;
    return 0;
}

void Connection::release()
{
    const int saved = errno;
    switch (held_) {
    case Held::Registration:
        ZSIF_Unregister(&server_);
        break;
    case Held::Port:
        KHI_Close(&uart_.khi);
        break;
    case Held::Nothing:
        break;
    }
    held_ = Held::Nothing;
    link_ = nullptr;
    errno = saved;
}
