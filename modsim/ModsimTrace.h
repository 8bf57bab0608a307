// ModsimTrace: the emulator's trace file, one line per event.
//
// Every line starts with the seconds since the emulator started, then a
// tag and key=value fields, for example
//   0.012345 RX svc=2 sub=0x01 seq=0 addr=0x04000000 len=1496 total=40000 flen=1508
//   0.012400 TX svc=2 code=0x05 seq=0 flen=2
//   0.020000 FLASH erase-mass block=AF1
// Tags: RX and TX (frames, decoded), FLASH (erase, program, conflicts,
// refused commands), FAULT (an injected fault), LINK (connections, the
// serial line, dropped headers). Each line is flushed as it is written, so
// that a killed emulator leaves a complete trace behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "KHI_Frame.h"

class ModsimTrace {
public:
    ModsimTrace() = default;
    ~ModsimTrace();
    ModsimTrace(const ModsimTrace &) = delete;
    ModsimTrace &operator=(const ModsimTrace &) = delete;

    // Opens (truncates) the trace file. 0, or -1 with errno set.
    int open(const std::string &path);
    bool enabled() const { return file_ != nullptr; }

    // One line: the time stamp, the tag and the printf-formatted rest.
    void line(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));

    // A request frame or a reply frame, decoded by service and sub-command.
    void frame(const char *tag, const KHI_Frame &f);

private:
    FILE *file_ = nullptr;
};

// The decoded fields of a frame, as they appear in the trace ("svc=2 sub=0x01 ...").
std::string ModsimTrace_describe(const KHI_Frame &f, bool reply);
