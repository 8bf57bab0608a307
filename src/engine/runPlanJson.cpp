// runPlan_describeJson: what a checked plan will do, as data. The text
// dry run (runPlan_describe) is for a person; this is for a program.
#include <cstring>

#include "jsonWriter.h"
#include "runPlan.h"

namespace {

// Appends the link as one object whose keys depend on kind: host, port and client for a server,
// device and preamble for a serial line. A reader has to look at "kind" before asking for the
// others.
void appendLink(std::string *out, const RunLink &link)
{
    JsonObject o(out);
    if (link.kind == RunLink::Server) {
        o.text("kind", "server");
        o.text("host", link.host);
        o.number("port", static_cast<unsigned long long>(link.port));
        o.text("client", link.client);
    } else {
        o.text("kind", "serial");
        // The name the user gave wins over the one the transport opens, as in runPlan_describe;
        // device stands in when named is empty.
        o.text("device", link.named.empty() ? link.device : link.named);
        *o.key("preamble") += link.preamble ? "true" : "false";
    }
    o.end();
}

// Blocks go out from the highest flashBlocks index down, and a block whose mask is all zero gets
// no entry, so a job without erases yields [].
void appendErases(std::string *out, const RunJob &job)
{
    out->push_back('[');
    // The comma hangs on this flag and not on i, since skipped blocks would otherwise leave a
    // stray comma.
    bool first = true;
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const uint8_t *mask = job.erase[i];
        if (std::memcmp(mask, emptyMask, 8) == 0)
            continue;
        if (!first)
            out->push_back(',');
        first = false;
        const bool mass = std::memcmp(mask, fullMask, 8) == 0;
        JsonObject o(out);
        o.text("block", flashBlocks[i].name);
        *o.key("mass") += mass ? "true" : "false";
        // Pages are listed for a mass erase too, which gives 0 to FLASH_PAGES - 1. A mask of 0xC0
        // followed by seven zero bytes gives "mass" false and pages 0 and 1.
        std::vector<uint32_t> pages;
        for (uint32_t p = 0; p < FLASH_PAGES; p++)
            if (maskHasPage(mask, p))
                pages.push_back(p);
        jsonWriter_appendNumbers(o.key("pages"), pages);
        o.end();
    }
    out->push_back(']');
}

// Compare and CompareBytes share one word. PageMap leaves the switch for the final return, which
// also covers a value outside the enum.
const char *readKind(RunPlanRead::Kind kind)
{
    switch (kind) {
    case RunPlanRead::ToFile:
        return "file";
    case RunPlanRead::Compare:
    case RunPlanRead::CompareBytes:
        return "compare";
    case RunPlanRead::ToBuffer:
        return "buffer";
    case RunPlanRead::PageMap:
        break;
    }
    return "map";
}

} // namespace

// The erases, images and reads come from the checked job, so touched pages and placed files are
// included; the link and settings come from the plan.
std::string runPlan_describeJson(const RunPlan &plan, const RunJob &job)
{
    std::string out;
    JsonObject o(&out);
    appendLink(o.key("link"), plan.link);
    appendErases(o.key("erases"), job);
    jsonWriter_appendList(o.key("images"), job.images, [&](const RunImage &image) {
        JsonObject i(&out);
        i.text("step", image.context);
        if (image.block != nullptr)
            i.text("block", image.block->name);
        else
            *i.key("block") += "null";
        i.text("source", image.file != nullptr ? image.file : "data");
        i.number("address", static_cast<unsigned long long>(image.destination.start));
        // Just the length is written, so the bytes of a secret image stay out of the text.
        i.number("size", static_cast<unsigned long long>(image.bytes.size()));
        i.end();
    });
    o.text("verify", plan.verify == RunVerify::All       ? "all"
                     : plan.verify == RunVerify::Written ? "written"
                                                         : "none");
    o.number("chunk", static_cast<unsigned long long>(plan.chunk));
    *o.key("skip_blank") += plan.skipBlank ? "true" : "false";
    o.textOrNull("unit", plan.unit);
    o.textOrNull("log", plan.log);
    jsonWriter_appendList(o.key("reads"), job.reads, [&](const RunRead &read) {
        JsonObject r(&out);
        r.text("kind", readKind(read.kind));
        // A page map carries no address, size or path here, and a null name means every block.
        if (read.kind == RunPlanRead::PageMap) {
            if (read.block != nullptr)
                r.text("name", read.block->name);
            else
                *r.key("name") += "null";
        } else {
            r.text("name", read.name);
            r.number("address", static_cast<unsigned long long>(read.address));
            r.number("size", static_cast<unsigned long long>(read.size));
            r.text("path", read.path);
        }
        r.end();
    });
    o.end();
    return out;
}
