// Fuzz target: the layout reader of --data-layout (dataLayout.h), a small
// reader of a part of TOML, and the rendering of what it accepts.
//
// Input: a layout file. dataLayout_parse must return; a layout it accepts
// must have fields inside its block that do not overlap, checksums whose
// ranges lie inside the block and hold neither themselves nor a checksum
// made after them; rendered with a value of the right form for every field
// that takes one, the block is the layout's size and every CRC-32 holds
// over its range (a rendering may still refuse a value that does not fit,
// with a line that names the layout).
#include <algorithm>
#include <string>
#include <vector>

#include "dataLayout.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    DataLayout layout;
    std::string error;
    if (dataLayout_parse("f.toml", text, &layout, &error) < 0) {
        FUZZ_CHECK(error.rfind("f.toml: ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(!layout.fields.empty() && layout.size >= 1 && layout.size <= DATALAYOUT_MAX_BLOCK);
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    DataLayoutValues values;
    values.unit = "U";
    values.date = {2026, 12, 18};
    for (const DataLayoutField &f : layout.fields) {
        FUZZ_CHECK(f.size >= 1 && f.offset + f.size <= layout.size);
        spans.emplace_back(f.offset, f.offset + f.size);
        if (f.type == DataLayoutField::Crc32 || f.type == DataLayoutField::Sha256)
            FUZZ_CHECK(f.overFrom < f.overTo && f.overTo <= layout.size &&
                       (f.overTo <= f.offset || f.overFrom >= f.offset + f.size));
        if (f.source == DataLayoutField::Value)
            continue;
        switch (f.type) {
        case DataLayoutField::Text: values.given[f.name] = "x"; break;
        case DataLayoutField::Bytes: values.given[f.name] = "AB"; break;
        case DataLayoutField::Uint:
        case DataLayoutField::Int: values.given[f.name] = "1"; break;
        case DataLayoutField::Mac: values.given[f.name] = "02:4B:56:00:00:01"; break;
        default: break;
        }
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++)
        FUZZ_CHECK(spans[i].first >= spans[i - 1].second);
    std::vector<uint8_t> block;
    if (dataLayout_render(layout, values, &block, &error) < 0) {
        FUZZ_CHECK(error.rfind("f.toml: ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(block.size() == layout.size);
    for (const DataLayoutField &f : layout.fields) {
        if (f.type != DataLayoutField::Crc32)
            continue;
        const uint32_t crc = dataLayout_crc32(block.data() + f.overFrom, f.overTo - f.overFrom);
        uint32_t got = 0;
        for (uint32_t i = 0; i < 4; i++)
            got |= uint32_t{block[f.offset + (f.bigEndian ? 3 - i : i)]} << (8 * i);
        // A later checksum may lie over this one's range only if it is not
        // made after it: the range holds no later checksum, so it holds.
        FUZZ_CHECK(got == crc);
    }
    return 0;
}
