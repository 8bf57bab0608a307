#include "connection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

int Connection::openServer(RunContext *ctx, const char *clientName)
{
    const AppParams *p = ctx->params;
    // From the first socket on, what a failure must end is the
    // registration (ZSIF_Unregister sends nothing while no socket is open).
    held_ = Held::Registration;
    errno = 0;
    if (ZSIF_StartSockets() != 0)
        return run_fail(ctx, "WinSock Init", EIO);
    printBanner(ctx, clientName);
    run_printf(ctx, 2, "server: %s\n", p->serverHost);
    run_printf(ctx, 2, "port: %d\n", static_cast<int>(p->serverPort));
    errno = 0;
    if (ZSIF_Init(&server_, p->serverHost, p->serverPort) < 0) {
        run_hint(ctx, "The host name %s has no IPv4 address (-s HOST)", p->serverHost);
        return run_fail(ctx, "ZSIF_init", EHOSTUNREACH);
    }
    // --timeout bounds every wait for a server message, connecting
    // included; without it the server is waited for as long as it takes.
    server_.idleTimeoutMs = ctx->timeouts.serverIdleMs;
    uint8_t version[3] = {0, 0, 0};
    errno = 0;
    if (ZSIF_Identify(&server_, version) < 0) {
        if (errno == ECONNREFUSED)
            run_hint(ctx, "Nothing listens at %s port %u: is the debug server running there? "
                          "(-s HOST, -p PORT)",
                     p->serverHost, static_cast<unsigned>(p->serverPort));
        else if (errno == ETIMEDOUT)
            run_hint(ctx, "The debug server at %s port %u did not answer within --timeout",
                     p->serverHost, static_cast<unsigned>(p->serverPort));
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

int Connection::openSerial(RunContext *ctx, const char *clientName)
{
    const AppParams *p = ctx->params;
    printBanner(ctx, clientName);
    // On a terminal the line names the device that is actually opened (on
    // POSIX not the name built from -S); logs and scripts keep the name as
    // it has always been printed.
    char device[sizeof p->serialDevice + 16];
    if (!ctx->terminal || serialPort_deviceFor(p->serialDevice, device, sizeof device) < 0)
        std::snprintf(device, sizeof device, "%s", p->serialDevice);
    run_printf(ctx, 2, "Serial Port: %s\n", device);
    run_printf(ctx, 2, "Baud Rate: %d\n", p->baudRate);
    errno = 0;
    if (KHIU_Init(&uart_, p->serialDevice, static_cast<uint32_t>(p->baudRate), p->deepSleep) < 0)
        return run_fail(ctx, "KHIU_Init", EIO);
    uart_.silenceMs = ctx->timeouts.serialSilenceMs;
    link_ = &uart_.khi;
    return 0;
}

// What to try when the serial device does not open.
static void hintSerialOpen(RunContext *ctx, int err)
{
    const char *name = ctx->params->serialDevice;
    char device[sizeof ctx->params->serialDevice + 16];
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

int Connection::open(RunContext *ctx, const char *clientName)
{
    RunStopScope stopScope(&ctx->stop);
    if (ctx->sink != nullptr)
        ctx->sink->step("Connect");
    const bool serial = ctx->params->serialDevice[0] != '\0';
    if ((serial ? openSerial(ctx, clientName) : openServer(ctx, clientName)) < 0)
        return -1;
    errno = 0;
    if (KHI_Open(link_) < 0) {
        if (serial)
            hintSerialOpen(ctx, errno);
        return run_fail(ctx, "KHI_Open", EIO);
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
    if (KHI_Close(link_) < 0)
        return run_fail(ctx, "KHI_Close", EIO);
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
