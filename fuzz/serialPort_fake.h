// An in-memory serial line for the fuzz targets: it implements every
// operation of serialPort.h, serving reads from a buffer in pieces whose
// sizes the target chooses, and collecting writes. A read with nothing left
// returns 0 bytes, which the link takes for the read time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FakeLine {
    const uint8_t *rx = nullptr; // what the line delivers
    size_t rxSize = 0;
    size_t rxPos = 0;
    // Piece sizes, used in turn: a read gets at most this many bytes; a
    // piece of 0 makes that read come back empty (a time-out in mid-stream).
    // No pieces: every read gets all it asks for.
    const uint8_t *pieces = nullptr;
    size_t pieceCount = 0;
    size_t pieceNext = 0;
    uint32_t readCalls = 0;
    uint32_t failAtCall = 0; // this read call (1-based) fails; 0: none
    uint32_t emptyReads = 0; // reads that came back with 0 bytes
    uint32_t failedReads = 0;
    std::vector<uint8_t> tx; // everything written
};

extern FakeLine fakeLine;
