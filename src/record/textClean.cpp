#include "textClean.h"

#include <cstdint>

int textClean_utf8Sequence(std::string_view text, size_t i)
{
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80)
        return 1;
    int length;
    uint8_t low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong below
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF above
    } else {
        return -1; // a continuation byte, C0, C1 or F5 to FF: never a lead
    }
    for (int k = 1; k < length; k++) {
        if (i + static_cast<size_t>(k) >= text.size())
            return -k;
        const uint8_t b = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return -k;
    }
    return length;
}
