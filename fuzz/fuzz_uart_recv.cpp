// Fuzz target: KHIU_Recv over an arbitrary byte stream, on the in-memory
// serial line.
//
// Input: byte 0 is the read call that fails (0: none); byte 1 mod 17 is the
// number of piece sizes that follow; then the piece sizes; the rest is what
// the line delivers. KHIU_Recv is called until the line is used up, and each
// frame it returns is checked against the bytes it took from the line, and
// sent back out through KHIU_Send to check that the framing round-trips.
#include <cstring>
#include <memory>

#include "KHI_UART.h"
#include "fuzz_common.h"
#include "helpers.h"
#include "serialPort_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzCursor in(data, size);
    fakeLine = FakeLine{};
    fakeLine.failAtCall = in.u8();
    fakeLine.pieceCount = in.u8() % 17;
    if (in.left() < fakeLine.pieceCount)
        return 0;
    fakeLine.pieces = in.here();
    in.skip(fakeLine.pieceCount);
    fakeLine.rx = in.here();
    fakeLine.rxSize = in.left();

    static KHIU_Handle khiu;
    KHIU_Init(&khiu, "fake", 115200, 0);
    FUZZ_CHECK(KHI_Open(&khiu.khi) == 0);
    // On the heap, exactly one record: a write past it is caught.
    auto frame = std::make_unique<KHI_Frame>();

    const uint8_t *line = fakeLine.rx;
    const size_t bound = fakeLine.rxSize + fakeLine.pieceCount + 8;
    for (size_t call = 0; call < bound; call++) {
        const size_t startPos = fakeLine.rxPos;
        const uint32_t emptyBefore = fakeLine.emptyReads;
        const uint32_t failedBefore = fakeLine.failedReads;
        std::memset(frame.get(), 0xC3, sizeof(KHI_Frame));

        int r = KHIU_Recv(&khiu.khi, frame.get());
        FUZZ_CHECK(r == -1 || r == -2 || (r >= 0 && r <= static_cast<int>(KHI_MAX_PAYLOAD)));
        if (r == -1) {
            FUZZ_CHECK(fakeLine.failedReads == failedBefore + 1);
            continue;
        }
        if (r == -2) {
            FUZZ_CHECK(fakeLine.emptyReads == emptyBefore + 1);
            if (fakeLine.rxPos >= fakeLine.rxSize)
                break; // the line is used up
            continue;
        }

        // A frame: the last 8 + r bytes taken from the line are the sync
        // byte, the header, its checksum and the payload, and the record
        // holds them.
        const size_t n = static_cast<size_t>(r);
        const size_t total = 8 + n;
        const size_t end = fakeLine.rxPos;
        FUZZ_CHECK(end - startPos >= total);
        const uint8_t *wire = line + end - total;
        FUZZ_CHECK(wire[0] == KHIU_SYNC);
        FUZZ_CHECK(std::memcmp(wire + 1, KHI_Frame_bytes(frame.get()), KHI_HEADER_SIZE) == 0);
        FUZZ_CHECK(KHIU_headerChecksum(wire + 1) == wire[7]);
        FUZZ_CHECK(KHI_Frame_length(frame.get()) == n);
        FUZZ_CHECK(std::memcmp(wire + 8, frame->payload, n) == 0);

        // Sending the frame back gives the same bytes, after the wake-up
        // preamble when deep sleep is on.
        khiu.deepSleep = static_cast<int>(call & 1);
        const size_t preamble = khiu.deepSleep != 0 ? KHIU_preambleLength(khiu.baudRate) : 0;
        fakeLine.tx.clear();
        int s = KHIU_Send(&khiu.khi, frame.get());
        FUZZ_CHECK(s == static_cast<int>(preamble + total));
        FUZZ_CHECK(fakeLine.tx.size() == preamble + total);
        for (size_t i = 0; i < preamble; i++)
            FUZZ_CHECK(fakeLine.tx[i] == KHIU_WAKE_BYTE);
        FUZZ_CHECK(std::memcmp(fakeLine.tx.data() + preamble, wire, total) == 0);
        khiu.deepSleep = 0;
    }
    FUZZ_CHECK(KHI_Close(&khiu.khi) == 0);
    return 0;
}
