// connection: the link a run talks over, brought up as the run parameters
// choose (the debug server when no serial device is named, else the serial
// line, as the plan's RunLink says), and everything that must be undone
// when the run ends.
//
// A Connection owns its transport record, so that two connections can live
// side by side (two modules from two threads). Bringing it up prints the
// -vv lines through the run's sink; a failure is returned in the run's
// context with the step's context word ("WinSock Init", "ZSIF_init",
// "ZSIF_Identify", "ZSIF_Register", "KHIU_Init", "KHI_Open", "KHI_Close").
// Whatever is still held when the object goes (the registration at the
// server, the open port with its driver settings) is released then, on
// every path: a failure, a stop request, an early return.
#pragma once

#include "KHI.h"
#include "KHI_UART.h"
#include "KHI_ZS.h"
#include "runContext.h"
#include "runPlan.h"

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Brings `link` up (its client is the name registered at the server
    // and shown in the banner) and opens it. 0, or -1 with ctx->failure set
    // (its outcome LinkFailed); what was taken on before the failure stays
    // held until release() or the destructor.
    int open(RunContext *ctx, const RunLink &link);
    // KHI_Close on the open link; once it succeeded nothing is left to
    // undo. 0, or -1 with ctx->failure set to "KHI_Close".
    int close(RunContext *ctx);
    // Undoes what is still held, as a failure must: ends the registration
    // at the server, or closes the port (putting its driver settings
    // back). Safe to call more than once.
    void release();

    // The open link, or nullptr.
    KHI_Handle *link() const { return link_; }
    // The serial transport's record while the serial line is in use (its
    // port's low-latency state, for the front ends), else nullptr.
    const KHIU_Handle *serial() const { return held_ == Held::Port ? &uart_ : nullptr; }

private:
    enum class Held { Nothing, Registration, Port };
    int openServer(RunContext *ctx, const RunLink &link);
    int openSerial(RunContext *ctx, const RunLink &link);

    ZSIF_Handle server_;
    KHIU_Handle uart_;
    KHI_Handle *link_ = nullptr;
    Held held_ = Held::Nothing;
};
