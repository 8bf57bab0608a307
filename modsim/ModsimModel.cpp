/*
 * Models a device's memory, flash controllers and request handling one frame at a time: handle()
 * takes a request and either fills in a reply or tells the transport to stay silent, disconnect or
 * stop. Flash contents change along two paths, erase commands written to controller registers and
 * copies of data staged in shared RAM, and both end in save(), which writes the block's file when
 * a flash directory is set. A failed save sets failure_, after which handle() returns only Stop.
 * Injected faults are matched against running counters of frames, downloads, copies and replies,
 * so the order of requests decides where they strike. Memory changes at once; the controller
 * status bit and busyUntilNs_ separately model how long the work would have taken.
 */
#include "ModsimModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KHI.h"
#include "ModsimUart.h"
#include "deadline.h"
#include "module_map.h"
#include "helpers.h"

namespace {

// An index into memBlocks and regions_, which run in parallel, so it has to follow the order of
// that table.
constexpr int REGION_BOOT_ROM = 0;
// The memBlocks entry of flash block b (its index in flashBlocks).
size_t flashRegion(int b)
{
    // Flash blocks carry two numberings, the index in flashBlocks (used by controllers_ and the
    // stuckStatus bits) and the index in memBlocks (used by regions_); this is the step from the
    // first to the second.
    return flashBlocks[b].memBlock;
}

// Whether memBlocks entry i is one of the flash blocks.
bool isFlashRegion(size_t i)
{
    return flashBlockAt(memBlocks[i].start) != nullptr;
}
// Also an index into memBlocks. Downloads are stored only in this region, and copies take their
// source from it.
constexpr int REGION_SHARED_RAM = 6;

constexpr uint8_t DL_SUB_DOWNLOAD = 0x01;
constexpr uint8_t DL_SUB_COPY = 0x02;
// Handled exactly like DL_SUB_COPY; the difference shows only in the more= field of the trace.
constexpr uint8_t DL_SUB_COPY_MORE = 0x82;
// The two reason bytes of a negative reply: this one for a complete request that is turned down,
// DL_UNKNOWN for an unhandled sub-code or a payload that is too short.
constexpr uint8_t DL_REFUSED = 0x12;
constexpr uint8_t DL_UNKNOWN = 0x13;

constexpr uint8_t ROMDBG_OK = 0x00;
constexpr uint8_t ROMDBG_BAD_REQUEST = 0x01;

// The bits that the flip-after-copy fault inverts in its byte: one bit, as
// a disturbed cell would lose it, and always a change whatever the byte held.
constexpr uint8_t FLIP_MASK = 0x01;

// Takes the whole text as one number in the bases strtoull detects itself, so 0x10 is 16 and 010
// is 8. On failure *out is left as it was.
bool parseU32(const char *text, uint32_t *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    // strtoull wraps a negative number instead of failing, so -18446744073709551615 would come out
    // as 1; hence the test for the sign. Text without digits leaves end at its start and fails the
    // *end test.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Counters run from 1, so zero is refused, although *out has then already been set to 0.
bool positive(const char *text, uint32_t *out)
{
    return parseU32(text, out) && *out > 0;
}

} // namespace

// The names and argument forms listed here are the ones ModsimFaults_parse accepts, so the two
// have to change together.
const char *const MODSIM_FAULT_HELP =
    "  resend-dl=K[xN]    ask for the K-th download request again (04 seq 11),\n"
    "                     N requests in a row (default 1)\n"
    "  resend-all         ask for every chunk once more\n"
    "  refuse-dl=K        refuse the K-th download request (04 seq 12)\n"
    "  refuse-copy=K      refuse the K-th copy request (04 seq 12)\n"
    "  bad-seq=K          acknowledge the K-th download request with a wrong sequence number\n"
    "  disconnect-after=K TCP: close the connection on the K-th frame, unanswered\n"
    "  silence-after=K    answer nothing from the K-th frame on\n"
    "  garbage            UART: junk bytes and a bad header before every reply\n"
    "  bad-header         UART: a header with a bad checksum before every reply\n"
    "  oversize-header=K  UART: a valid header announcing 1520 bytes before the K-th reply\n"
    "  stuck-status[=B]   status bit 1 never sets after an erase (B: wf, af0, af1; default all)\n"
    "  flip-after-copy=K  flip bit 0 of the middle byte of the K-th copy's flash range once\n"
    "                     it is programmed (the copy is still acknowledged)\n"
    "  erase-misses=A     the flash byte at address A is a cell that no erase clears: it\n"
    "                     reads 0x00 after every erase of its page or block\n"
    "  Frames are counted over all services, downloads over download requests (a\n"
    "  resent chunk counts again), copies over copy requests, replies in the order\n"
    "  they go out; all from 1.\n";

// Programming is charged for each page the range touches, not for length divided by the page size:
// two bytes starting on the last byte of a page cost two pages.
uint64_t ModsimFlashTiming::copyTimeNs(uint32_t dest, uint32_t length) const
{
    // The sum is done in 64 bits so that a range near the top of the address space does not wrap.
    // Length 0 needs its own case because of the - 1.
    const uint64_t pages =
        length == 0 ? 0 : (uint64_t{dest} + length - 1) / FLASH_PAGE_SIZE - dest / FLASH_PAGE_SIZE + 1;
    return pages * programUs * 1000u + uint64_t{length} * copyNs;
}

// Parses a comma-separated list of key=value parts. An empty or null text yields one empty part
// and is refused as unknown, as is a trailing comma.
int ModsimFlashTiming_parse(ModsimFlashTiming *timing, const char *text, std::string *error)
{
    const std::string s = text != nullptr ? text : "";
    // Values are collected in a local copy and assigned at the end, so an error in a later part
    // leaves the caller's timing unchanged.
    ModsimFlashTiming t;
    std::vector<std::string> seen;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        const std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t eq = item.find('=');
        // Without an '=' eq is npos and the key is the whole part; its value is then empty and is
        // refused below.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        uint32_t *field = key == "erase-ms" ? &t.eraseMs
                          : key == "mass-ms" ? &t.massMs
                          : key == "program-us" ? &t.programUs
                          : key == "copy-ns" ? &t.copyNs
                                             : nullptr;
        if (field == nullptr) {
            *error = "--flash-timing: unknown part '" + item + "' (erase-ms=N, mass-ms=N, program-us=N, copy-ns=N)";
            return -1;
        }
        for (const std::string &k : seen)
            if (k == key) {
                *error = "--flash-timing: " + key + " given twice";
                return -1;
            }
        seen.push_back(key);
        // The order of these tests matters: std::stoul throws on text that is no number or is too
        // large, and it is reached only with one to seven digits.
        if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(value) > 3600000) {
            *error = "--flash-timing: " + key + " needs a whole number from 0 to 3600000, not '" + value + "'";
            return -1;
        }
        *field = static_cast<uint32_t>(std::stoul(value));
        if (key == "mass-ms")
            t.massGiven = true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // Resolved after the loop so that the position of erase-ms does not matter:
    // "program-us=5,erase-ms=20" gives massMs 20 as well.
    if (!t.massGiven)
        t.massMs = t.eraseMs;
    *timing = t;
    return 0;
}

// Work queues up behind work still in progress: at time 100 with busyUntilNs_ 250, another 50 ns
// ends at 300; at time 400 it would end at 450.
void ModsimModel::busyFor(uint64_t ns, const char *what)
{
    if (ns == 0)
        return;
    const uint64_t from = std::max(nowNs_(), busyUntilNs_);
    busyUntilNs_ = from + ns;
    // Rounded up to whole microseconds, so even 1 ns is shown as 1 and not as 0.
    trace_->line("FLASH", "busy op=%s us=%llu", what, static_cast<unsigned long long>((ns + 999) / 1000));
}

// Parses one fault per call and adds it to what earlier calls collected. Each branch checks its
// argument before it stores anything, so a refused text leaves *faults unchanged.
int ModsimFaults_parse(ModsimFaults *faults, const char *text, std::string *error)
{
    std::string s = text ? text : "";
    std::string name = s, arg;
    bool hasArg = false;
    if (auto eq = s.find('='); eq != std::string::npos) {
        name = s.substr(0, eq);
        arg = s.substr(eq + 1);
        hasArg = true;
    }
    auto bad = [&](const char *why) {
        *error = "bad fault '" + s + "': " + why;
        return -1;
    };
    auto number = [&](uint32_t *out) { return hasArg && positive(arg.c_str(), out); };
    uint32_t k = 0;
    if (name == "resend-dl") {
        uint32_t times = 1;
        std::string first = arg;
        // "3x2" is split into first "3" and times 2; without an x the whole argument is K and
        // times stays 1.
        if (auto x = arg.find('x'); x != std::string::npos) {
            first = arg.substr(0, x);
            if (!positive(arg.substr(x + 1).c_str(), &times))
                return bad("N must be a number from 1");
        }
        if (!hasArg || !positive(first.c_str(), &k))
            return bad("K must be a number from 1");
        faults->resendDl.push_back({k, times});
    } else if (name == "resend-all" && !hasArg) {
        faults->resendAll = true;
    } else if (name == "refuse-dl" || name == "refuse-copy" || name == "bad-seq" ||
               name == "flip-after-copy") {
        // These four keep lists, so each can be given several times with a different K.
        if (!number(&k))
            return bad("K must be a number from 1");
        (name == "refuse-dl"     ? faults->refuseDl
         : name == "refuse-copy" ? faults->refuseCopy
         : name == "bad-seq"     ? faults->badSeq
                                 : faults->flipAfterCopy)
            .push_back(k);
    } else if (name == "disconnect-after" || name == "silence-after" || name == "oversize-header") {
        // These three hold one value, and a later option replaces an earlier one. Zero cannot be
        // given, which leaves it free to mean that the fault is off.
        if (!number(&k))
            return bad("K must be a number from 1");
        (name == "disconnect-after" ? faults->disconnectAfter
         : name == "silence-after"  ? faults->silenceAfter
                                    : faults->oversizeHeader) = k;
    } else if (name == "erase-misses") {
        // parseU32 is used rather than positive because this is an address and not a count; the
        // block lookup decides whether it is acceptable.
        if (!hasArg || !parseU32(arg.c_str(), &k) || flashBlockAt(k) == nullptr)
            return bad("A must be an address in a flash block");
        faults->eraseMisses.push_back(k);
    } else if (name == "garbage" && !hasArg) {
        faults->garbage = true;
    } else if (name == "bad-header" && !hasArg) {
        faults->badHeader = true;
    } else if (name == "stuck-status") {
        // One bit per flash block, by its index in flashBlocks; the block
        // is named as in memBlocks (wf, af0, af1).
        unsigned bits = 0;
        // Without an argument every block matches. A name sets the bit of its index, so the block
        // at index 1 gives 0x02.
        for (size_t b = 0; b < FLASH_BLOCK_COUNT; b++)
            if (!hasArg || arg == memBlocks[flashBlocks[b].memBlock].shortName)
                bits |= 1u << b;
        if (bits == 0)
            return bad("the block is wf, af0 or af1");
        // Combined with the bits already set, so that naming two blocks in two options sticks
        // both.
        faults->stuckStatus = static_cast<uint8_t>(faults->stuckStatus | bits);
    } else {
        // Also reached by a flag that was given an argument it does not take, such as garbage=1.
        return bad("unknown fault (see --help)");
    }
    return 0;
}

// ---------------------------------------------------------------------------

ModsimModel::ModsimModel(const Options &options, ModsimTrace *trace)
    : options_(options), trace_(trace ? trace : &nullTrace_), nowMs_(monotonicMs),
      nowNs_(ModsimUart_nowNs)
{
    // Flash starts out erased, which reads as 0xFF; all other regions start as zero.
    for (size_t i = 0; i < regions_.size(); i++) {
        bool flash = isFlashRegion(i);
        regions_[i].assign(memBlocks[i].size, flash ? 0xFF : 0x00);
    }
    // One mark per byte of shared RAM, set by chunk() and cleared by copy(), so that a copy can
    // only use bytes that were downloaded since the last one used them.
    staged_.assign(memBlocks[REGION_SHARED_RAM].size, 0);
    for (size_t b = 0; b < FLASH_BLOCK_COUNT; b++)
        controllers_[b] = Controller{flashBlocks[b].controllerBase, static_cast<int>(b)};
    // The identity word is kept in memory too, so that a dump shows it.
    int region = -1;
    // read() answers this address from options_ and write() skips its bytes, so this copy stays in
    // step with the option.
    if (uint8_t *p = bytePtr(KHI_WHOAREYOU_ADDR, &region); p != nullptr)
        put_le32(p, options_.identity);
}

ModsimModel::~ModsimModel()
{
    // Closing the descriptor is what gives up the flock; the lock file itself stays behind.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

const char *ModsimModel::blockName(int block)
{
    return block >= 0 && block < static_cast<int>(FLASH_BLOCK_COUNT) ? flashBlocks[block].name : "?";
}

// load() and save() both take the file name from here, so changing it would leave blocks saved
// earlier unfound.
std::string ModsimModel::blockFile(int block)
{
    return std::string(memBlocks[flashRegion(block)].shortName) + ".bin";
}

static int makeFlashDir(const std::string &dir, std::string *error)
{
    // An existing entry counts as success. mkdir creates only the last path component, so the
    // parent directory has to exist already.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot create flash directory " + dir + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

// Two emulators on one directory would each save their own blocks over the
// other's. The lock is a file of its own rather than the directory, so that
// it works on any file system that has flock; the file is left in place when
// the emulator ends, since removing it would let a third emulator lock a new
// file while a second still holds the old one.
int ModsimModel::lock(std::string *error)
{
    // Without a flash directory there is nothing to protect. The second test makes repeated calls
    // harmless: flock treats each open separately, so a second open here would collide with the
    // lock this object already holds.
    if (options_.flashDir.empty() || lockFd_ >= 0)
        return 0;
    const std::string &dir = options_.flashDir;
    if (makeFlashDir(dir, error) != 0)
        return -1;
    const std::string path = dir + "/" + LOCK_FILE;
    // O_CLOEXEC matters for the lock, because a program started from this process would inherit
    // the descriptor and keep the folder locked after the emulator ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot open lock file " + path + ": " + std::strerror(errno);
        return -1;
    }
    int r;
    // LOCK_NB makes a held lock fail at once instead of waiting for the other emulator; only an
    // interruption by a signal is tried again.
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        // Kept before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            *error = "another emulator holds the flash folder " + dir;
        else
            *error = "cannot lock " + path + ": " + std::strerror(err);
        return -1;
    }
    lockFd_ = fd;
    return 0;
}

int ModsimModel::load(std::string *error)
{
    // Without a directory the blocks keep the contents the constructor gave them. load() takes no
    // lock itself, so lock() belongs before it.
    if (options_.flashDir.empty())
        return 0;
    const std::string &dir = options_.flashDir;
    if (makeFlashDir(dir, error) != 0)
        return -1;
    for (int b = 0; b < static_cast<int>(FLASH_BLOCK_COUNT); b++) {
        std::string path = dir + "/" + blockFile(b);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A block that has no file yet is not an error; its memory keeps its present contents,
            // 0xFF after construction.
            if (errno == ENOENT)
                continue;
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return -1;
        }
        auto &mem = regions_[flashRegion(b)];
        size_t got = 0;
        // read may deliver less than asked, hence the loop. A file shorter than the block leaves
        // the rest of the block unchanged, and bytes beyond the block's size are ignored.
        while (got < mem.size()) {
            ssize_t n = ::read(fd, mem.data() + got, mem.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = "cannot read " + path + ": " + std::strerror(errno);
                ::close(fd);
                return -1;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        trace_->line("FLASH", "load block=%s file=%s bytes=%zu", blockName(b), path.c_str(), got);
    }
    return 0;
}

// Writes the whole block to a temporary file in the same directory, forces
// it to disk and renames it over the old file, so that the file is always
// either the old or the new block, never half of each.
int ModsimModel::save(int block)
{
    if (options_.flashDir.empty())
        return 0;
    const auto &mem = regions_[flashRegion(block)];
    std::string path = options_.flashDir + "/" + blockFile(block);
    // Kept in the same directory because rename cannot move a file to another file system.
    std::string tmp = options_.flashDir + "/." + blockFile(block) + ".XXXXXX";
    // Records the reason in failure_, which is what makes handle() stop on this and every later
    // request.
    auto failed = [&](int err) {
        trace_->line("FLASH", "save-failed block=%s error=%s", blockName(block), std::strerror(err));
        failure_ = "cannot save " + path + ": " + std::strerror(err);
        return -1;
    };
    // mkostemp replaces the XXXXXX in place, so tmp afterwards holds the real name that rename and
    // unlink need.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    size_t done = 0;
    int err = 0;
    while (done < mem.size()) {
        ssize_t n = ::write(fd, mem.data() + done, mem.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno and would make the loop spin, so it is turned
            // into an error.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp creates the file readable by its owner only; fchmod opens it to other readers. The
    // fsync has to come before the rename, or the final name could point to data that never
    // reached the disk.
    if (err == 0 && (fchmod(fd, 0644) != 0 || fsync(fd) != 0))
        err = errno;
    // Closed even after an error so that the descriptor is not leaked; the first error is the one
    // reported.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        // Without this, each failed attempt would leave another temporary file in the flash
        // directory.
        unlink(tmp.c_str());
        return failed(err);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Memory map

uint8_t *ModsimModel::bytePtr(uint32_t address, int *region)
{
    for (size_t i = 0; i < regions_.size(); i++) {
        uint32_t start = memBlocks[i].start;
        // Comparing the distance from the start, rather than address with start + size, avoids
        // overflow for a region that ends at the top of the 32-bit space.
        if (address >= start && address - start < memBlocks[i].size) {
            *region = static_cast<int>(i);
            return regions_[i].data() + (address - start);
        }
    }
    *region = -1;
    return nullptr;
}

// The whole range has to fit in a single entry; one that runs from a region into its neighbour is
// refused even if both are mapped. The 64-bit length keeps the sum from wrapping.
bool ModsimModel::inOneRegion(uint32_t address, uint64_t length)
{
    for (const MemBlock &m : memBlocks)
        if (address >= m.start && address - m.start + length <= m.size)
            return true;
    return false;
}

ModsimModel::Controller *ModsimModel::controllerAt(uint32_t address, uint32_t *offset)
{
    // Only the exact address of one of the three registers matches; other addresses near the base
    // are handled as ordinary memory.
    for (auto &c : controllers_) {
        if (address == c.base + FLASHCTL_CMD || address == c.base + FLASHCTL_STATUS ||
            address == c.base + FLASHCTL_UNLOCK) {
            *offset = address - c.base;
            return &c;
        }
    }
    return nullptr;
}

static unsigned widthBytes(uint8_t width)
{
    // Widths other than 8 and 16 count as 32 bits.
    return width == 8 ? 1u : width == 16 ? 2u : 4u;
}

uint32_t ModsimModel::read(uint32_t address, uint8_t width)
{
    uint32_t offset = 0;
    // Only the status register is computed. The command and unlock registers read back from memory
    // what write() last stored there.
    if (Controller *c = controllerAt(address, &offset); c != nullptr && offset == FLASHCTL_STATUS) {
        // No timer runs: busy is cleared by the first status read at or after doneAtMs. With the
        // block's stuckStatus bit set it is not cleared at all, so the done bit never appears.
        if (c->busy && !(options_.faults.stuckStatus & (1u << c->block)) && nowMs_() >= c->doneAtMs)
            c->busy = false;
        return c->busy ? 0u : FLASHCTL_STATUS_PAGE_DONE;
    }
    if (address == KHI_WHOAREYOU_ADDR)
        return options_.identity;
    uint32_t word = 0;
    unsigned n = widthBytes(width);
    for (unsigned i = 0; i < n; i++) {
        int region;
        // Bytes outside the memory map read as zero. The lowest address gives the lowest byte: 34
        // 12 read with width 16 is 0x1234.
        if (const uint8_t *p = bytePtr(address + i, &region); p != nullptr)
            word |= static_cast<uint32_t>(*p) << (8 * i);
    }
    return word;
}

uint32_t ModsimModel::readWord(uint32_t address)
{
    return read(address, 32);
}

// Returns a negative value only if an erase started here could not be saved. Writes that are
// ignored or refused still return 0, and the requester gets a normal reply.
int ModsimModel::write(uint32_t address, uint8_t width, uint32_t value)
{
    uint32_t offset = 0;
    if (Controller *c = controllerAt(address, &offset); c != nullptr) {
        // The unlock word must be in place before the command is written, because
        // controllerCommand() checks it at that moment.
        if (offset == FLASHCTL_UNLOCK)
            c->unlock = value;
        int region;
        if (uint8_t *p = bytePtr(address, &region); p != nullptr)
            put_le32(p, value);
        if (offset == FLASHCTL_CMD)
            return controllerCommand(*c, value);
        return 0;
    }
    unsigned n = widthBytes(width);
    for (unsigned i = 0; i < n; i++) {
        uint32_t a = address + i;
        // Tested for each byte, so a wider write that overlaps the register still changes the
        // bytes beside it.
        if (a >= KHI_WHOAREYOU_ADDR && a < KHI_WHOAREYOU_ADDR + 4)
            continue; // the identity register is read-only
        int region;
        uint8_t *p = bytePtr(a, &region);
        if (p == nullptr)
            continue;
        // Flash changes only through an erase command or copy(), so direct writes are dropped.
        // Returning at once gives one trace line per write instead of one per byte.
        if (region == REGION_BOOT_ROM || isFlashRegion(static_cast<size_t>(region))) {
            trace_->line("FLASH", "write-ignored addr=0x%08x region=%s", address,
                         memBlocks[region].shortName);
            return 0;
        }
        *p = static_cast<uint8_t>(value >> (8 * i));
    }
    return 0;
}

int ModsimModel::controllerCommand(Controller &c, uint32_t value)
{
    const char *name = blockName(c.block);
    // The unlock value is not used up by an erase, so one unlock covers further commands until
    // another value is written to the register.
    if (c.unlock != FLASHCTL_UNLOCK_WORD) {
        trace_->line("FLASH", "erase-refused block=%s cmd=0x%08x reason=locked", name, value);
        return 0;
    }
    auto &mem = regions_[flashRegion(c.block)];
    uint32_t durationMs;
    if (value == FLASHCTL_CMD_MASS_ERASE) {
        std::memset(mem.data(), 0xFF, mem.size());
        durationMs = options_.eraseMassMs;
        trace_->line("FLASH", "erase-mass block=%s", name);
    } else if ((value & 0xFFF007FFu) == FLASHCTL_CMD_PAGE_ERASE &&
               ((value >> 11) & 0x1FFu) < FLASH_PAGES) {
        // The page number sits in bits 11 to 19, which the mask 0xFFF007FF leaves out of the
        // comparison: page 3 adds 0x1800 to the command word.
        uint32_t page = (value >> 11) & 0x1FFu;
        std::memset(mem.data() + page * FLASH_PAGE_SIZE, 0xFF, FLASH_PAGE_SIZE);
        durationMs = options_.erasePageMs;
        trace_->line("FLASH", "erase-page block=%s page=%u addr=0x%08x", name, page,
                     memBlocks[flashRegion(c.block)].start + page * FLASH_PAGE_SIZE);
    } else {
        trace_->line("FLASH", "erase-refused block=%s cmd=0x%08x reason=bad-command", name, value);
        return 0;
    }
    // A cell that no erase clears keeps the value of a programmed byte.
    const uint32_t blockStart = memBlocks[flashRegion(c.block)].start;
    for (uint32_t a : options_.faults.eraseMisses) {
        if (a < blockStart || a - blockStart >= mem.size())
            continue;
        const uint32_t offset = a - blockStart;
        // A mass erase reaches every listed cell in the block, a page erase only those in the
        // erased page. This runs before save(), so the 0x00 ends up in the file too.
        if (value == FLASHCTL_CMD_MASS_ERASE || offset / FLASH_PAGE_SIZE == ((value >> 11) & 0x1FFu)) {
            mem[offset] = 0x00;
            trace_->line("FAULT", "erase-misses addr=0x%08x", a);
        }
    }
    // The erase itself is done at once; its time only keeps the status bit
    // clear, so that a caller that never polls (mass erase) still finds the
    // block erased.
    c.busy = true;
    // The status bit follows eraseMassMs or erasePageMs on the millisecond clock, while busyFor()
    // below uses the separate flash timing in nanoseconds.
    c.doneAtMs = nowMs_() + durationMs;
    const ModsimFlashTiming &timing = options_.timing;
    busyFor(uint64_t{value == FLASHCTL_CMD_MASS_ERASE ? timing.massMs : timing.eraseMs} * 1000000u,
            value == FLASHCTL_CMD_MASS_ERASE ? "erase-mass" : "erase-page");
    if (options_.faults.stuckStatus & (1u << c.block))
        trace_->line("FAULT", "stuck-status block=%s", name);
    return save(c.block);
}

// ---------------------------------------------------------------------------
// Requests

bool ModsimModel::listed(const std::vector<uint32_t> &list, uint32_t n)
{
    for (uint32_t k : list)
        if (k == n)
            return true;
    return false;
}

bool ModsimModel::nextReplyOversize()
{
    // Every call counts as one reply, so the transport has to call this exactly once per reply for
    // K to match. The first call is number 1.
    replies_++;
    return options_.faults.oversizeHeader != 0 && replies_ == options_.faults.oversizeHeader;
}

ModsimModel::Action ModsimModel::handle(const KHI_Frame &request, KHI_Frame *reply)
{
    // Counted before anything can reject the frame, so the frame numbers in the fault options
    // include unknown and malformed requests.
    frames_++;
    trace_->frame("RX", request);
    if (!failure_.empty())
        return Action::Stop; // a transport that went on anyway gets no further answers
    const ModsimFaults &f = options_.faults;
    // Equality makes this strike once, and frames after a reconnect are served again; the silence
    // below uses >= and lasts.
    if (f.disconnectAfter != 0 && frames_ == f.disconnectAfter) {
        trace_->line("FAULT", "disconnect frame=%u", frames_);
        return Action::Disconnect;
    }
    if (f.silenceAfter != 0 && frames_ >= f.silenceAfter) {
        trace_->line("FAULT", "silence frame=%u", frames_);
        return Action::None;
    }
    Action a = Action::None;
    switch (request.service) {
    case KHI_SVC_ROMDBG:
        a = romdbg(request, reply);
        break;
    case KHI_SVC_DL:
        a = download(request, reply);
        break;
    case KHI_SVC_S2WF:
        a = wlan(request, reply);
        break;
    default:
        trace_->line("LINK", "unknown-service svc=%u", request.service);
        break;
    }
    // A save may have failed inside the handler; stopping here keeps a reply from being traced as
    // sent or delivered for data that was not stored.
    if (!failure_.empty())
        return Action::Stop;
    if (a == Action::Reply)
        trace_->frame("TX", *reply);
    return a;
}

ModsimModel::Action ModsimModel::romdbg(const KHI_Frame &rq, KHI_Frame *reply)
{
    const uint8_t *p = rq.payload;
    const unsigned n = KHI_Frame_length(&rq);
    const uint8_t sub = n > 0 ? p[0] : 0;
    KHI_Frame_init(reply, KHI_SVC_ROMDBG, 0);
    auto refuse = [&] {
        // A reply's code is the sub-code with bit 4 set, so 0x01 is answered by 0x11, followed by
        // a result byte.
        KHI_Frame_add_Byte(reply, static_cast<uint8_t>(sub | 0x10));
        KHI_Frame_add_Byte(reply, ROMDBG_BAD_REQUEST);
        return Action::Reply;
    };
    // Minimum payload lengths by sub-code: 6 covers sub-code, address and width, and each further
    // 4 bytes is one word (value, mask or count). Entry 0 only keeps the index aligned; an empty
    // payload gives sub 0 and is refused.
    static const unsigned needed[] = {0, 6, 10, 14, 10};
    if (sub < 1 || sub > 4 || n < needed[sub])
        return refuse();
    const uint32_t address = get_le32(p + 1);
    const uint8_t width = p[5];
    // A dump answers exactly the words asked for, or nothing: a count that
    // one reply cannot carry, an address off the word grid or a range that
    // leaves its region is refused rather than cut short or padded, so that
    // a reply never holds fewer or other words than the request named.
    if (sub == 0x04) {
        const uint32_t count = get_le32(p + 6);
        if (count == 0 || count > KHI_DUMP_MAX_WORDS || address % 4 != 0 ||
            !inOneRegion(address, 4ull * count))
            return refuse();
    }
    KHI_Frame_add_Byte(reply, static_cast<uint8_t>(sub | 0x10));
    switch (sub) {
    case 0x01:
        KHI_Frame_add_Byte(reply, ROMDBG_OK);
        KHI_Frame_add_LE_U32(reply, read(address, width));
        break;
    case 0x02:
        // The reply is only partly built when a save fails, so it must not be sent; Stop sees to
        // that.
        if (write(address, width, get_le32(p + 6)) < 0)
            return Action::Stop;
        KHI_Frame_add_Byte(reply, ROMDBG_OK);
        break;
    case 0x03: {
        // The first word is the mask of bits to keep, the second the bits to set: old 0xFF with
        // mask 0xF0 and bits 0x05 stores 0xF5. The reply carries the old value, 0xFF.
        uint32_t old = read(address, width);
        if (write(address, width, (old & get_le32(p + 6)) | get_le32(p + 10)) < 0)
            return Action::Stop;
        KHI_Frame_add_Byte(reply, ROMDBG_OK);
        KHI_Frame_add_LE_U32(reply, old);
        break;
    }
    case 0x04: {
        const uint32_t count = get_le32(p + 6);
        KHI_Frame_add_Byte(reply, ROMDBG_OK);
        // The width byte of the request has no effect on a dump, which reads whole words.
        for (uint32_t i = 0; i < count; i++)
            KHI_Frame_add_LE_U32(reply, read(address + 4 * i, 32));
        break;
    }
    }
    return Action::Reply;
}

void ModsimModel::dlReply(KHI_Frame *reply, uint8_t code, uint8_t seq, int reason)
{
    KHI_Frame_init(reply, KHI_SVC_DL, 0);
    KHI_Frame_add_Byte(reply, code);
    KHI_Frame_add_Byte(reply, seq);
    // A negative reason leaves the byte out, so an acknowledgement has two bytes and a refusal
    // three.
    if (reason >= 0)
        KHI_Frame_add_Byte(reply, static_cast<uint8_t>(reason));
}

ModsimModel::Action ModsimModel::download(const KHI_Frame &rq, KHI_Frame *reply)
{
    const unsigned n = KHI_Frame_length(&rq);
    const uint8_t sub = n > 0 ? rq.payload[0] : 0;
    if (sub == DL_SUB_DOWNLOAD)
        return chunk(rq, reply);
    if (sub == DL_SUB_COPY || sub == DL_SUB_COPY_MORE)
        return copy(rq, reply);
    dlReply(reply, KHI_DL_NAK, n > 1 ? rq.payload[1] : 0, DL_UNKNOWN);
    return Action::Reply;
}

ModsimModel::Action ModsimModel::chunk(const KHI_Frame &rq, KHI_Frame *reply)
{
    const unsigned n = KHI_Frame_length(&rq);
    // Download: 01 seq total(4) chunk-length(2) address(4) chunk
    const uint8_t *p = rq.payload;
    // The chunk data starts at byte 12. A shorter request is not counted as a download, and its
    // sequence number is echoed only if it was sent.
    if (n < 12) {
        dlReply(reply, KHI_DL_NAK, n > 1 ? p[1] : 0, DL_UNKNOWN);
        return Action::Reply;
    }
    const uint8_t seq = p[1];
    const uint32_t chunkLength = get_le16(p + 6);
    const uint32_t address = get_le32(p + 8);
    // Counted before the checks below, so chunks that are refused or asked for again also use up a
    // number.
    const uint32_t k = ++downloads_;
    const ModsimFaults &f = options_.faults;
    // Comes before the data is stored, so a chunk that is asked for again leaves shared RAM and
    // its marks untouched.
    if (resendFor(k)) {
        trace_->line("FAULT", "resend download=%u seq=%u", k, seq);
        dlReply(reply, KHI_DL_NAK, seq, KHI_DL_RESEND);
        return Action::Reply;
    }
    const uint32_t sram = memBlocks[REGION_SHARED_RAM].start;
    const uint64_t end = static_cast<uint64_t>(address) + chunkLength;
    // The announced length must match the bytes received. end is 64 bits wide, so an address near
    // 0xFFFFFFFF cannot wrap round and pass as low.
    if (chunkLength != n - 12 || address < sram || end > sram + memBlocks[REGION_SHARED_RAM].size) {
        trace_->line("FLASH", "download-refused seq=%u addr=0x%08x len=%u flen=%u", seq, address,
                     chunkLength, n);
        dlReply(reply, KHI_DL_NAK, seq, DL_REFUSED);
        return Action::Reply;
    }
    if (listed(f.refuseDl, k)) {
        trace_->line("FAULT", "refuse download=%u seq=%u", k, seq);
        dlReply(reply, KHI_DL_NAK, seq, DL_REFUSED);
        return Action::Reply;
    }
    std::memcpy(regions_[REGION_SHARED_RAM].data() + (address - sram), p + 12, chunkLength);
    std::memset(staged_.data() + (address - sram), 1, chunkLength);
    uint8_t ackSeq = seq;
    if (listed(f.badSeq, k)) {
        // The chunk has already been stored; only the acknowledgement is wrong. Sequence 255
        // becomes 0.
        ackSeq = static_cast<uint8_t>(seq + 1);
        trace_->line("FAULT", "bad-seq download=%u seq=%u ack=%u", k, seq, ackSeq);
    }
    dlReply(reply, KHI_DL_ACK, ackSeq, -1);
    return Action::Reply;
}

bool ModsimModel::resendFor(uint32_t k)
{
    const ModsimFaults &f = options_.faults;
    // With first 3 and times 2, requests 3 and 4 match, while 5 does not, since 5 - 3 is no longer
    // below 2.
    for (const auto &r : f.resendDl)
        if (k >= r.first && k - r.first < r.times)
            return true;
    if (f.resendAll) {
        // Flips on each call, so a chunk is first asked for again and its repeat is then accepted.
        // Requests matched by the list above do not flip it.
        lastResent_ = !lastResent_;
        return lastResent_;
    }
    return false;
}

ModsimModel::Action ModsimModel::copy(const KHI_Frame &rq, KHI_Frame *reply)
{
    // Copy: sub seq destination(4) length(4) source(4) checksum(4) last-word(4)
    const uint8_t *p = rq.payload;
    const unsigned n = KHI_Frame_length(&rq);
    const uint8_t seq = p[1];
    // The last-word field counts towards the 22 bytes but is not compared with anything here.
    if (n < 22) {
        dlReply(reply, KHI_DL_NAK, n > 1 ? seq : 0, DL_UNKNOWN);
        return Action::Reply;
    }
    const uint32_t dest = get_le32(p + 2);
    const uint32_t length = get_le32(p + 6);
    const uint32_t source = get_le32(p + 10);
    const uint32_t checksum = get_le32(p + 14);
    const uint32_t k = ++copies_;
    auto refuse = [&](const char *why) {
        trace_->line("FLASH", "copy-refused seq=%u dest=0x%08x len=%u reason=%s", seq, dest, length, why);
        dlReply(reply, KHI_DL_NAK, seq, DL_REFUSED);
        return Action::Reply;
    };

    const uint32_t sram = memBlocks[REGION_SHARED_RAM].start;
    if (source < sram || static_cast<uint64_t>(source) + length > sram + memBlocks[REGION_SHARED_RAM].size)
        return refuse("source");
    int block = -1;
    // The destination range has to lie inside one flash block.
    for (int b = 0; b < static_cast<int>(FLASH_BLOCK_COUNT); b++) {
        const MemBlock &m = memBlocks[flashRegion(b)];
        if (dest >= m.start && static_cast<uint64_t>(dest) + length <= static_cast<uint64_t>(m.start) + m.size)
            block = b;
    }
    if (block < 0)
        return refuse("destination");
    const uint8_t *staged = regions_[REGION_SHARED_RAM].data() + (source - sram);
    const uint8_t *marks = staged_.data() + (source - sram);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++) {
        if (marks[i] == 0)
            return refuse("not-downloaded");
        sum += staged[i];
    }
    // The checksum is the complement of the 32-bit sum of the bytes: 01 02 03 add up to 6, so
    // 0xFFFFFFF9 is expected.
    if (~sum != checksum)
        return refuse("checksum");
    // Tested after the real checks, so the fault turns down a copy that would otherwise have
    // succeeded, and flash stays as it was.
    if (listed(options_.faults.refuseCopy, k)) {
        trace_->line("FAULT", "refuse copy=%u seq=%u", k, seq);
        dlReply(reply, KHI_DL_NAK, seq, DL_REFUSED);
        return Action::Reply;
    }

    auto &mem = regions_[flashRegion(block)];
    uint8_t *dst = mem.data() + (dest - memBlocks[flashRegion(block)].start);
    uint32_t conflicts = 0, firstConflict = 0;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t old = dst[i], d = staged[i];
        // Programming can only turn ones into zeros. With 0xF0 in flash and 0x3C to write, the
        // result is 0x30 and counts as a conflict; the copy goes on and is still acknowledged, and
        // the trace names the first such address.
        if ((old & d) != d) {
            if (conflicts++ == 0)
                firstConflict = dest + i;
        }
        dst[i] = static_cast<uint8_t>(old & d);
    }
    norConflicts_ += conflicts;
    // The marks are used up, so the same source range has to be downloaded again before another
    // copy can use it.
    std::memset(staged_.data() + (source - sram), 0, length);
    trace_->line("FLASH", "program block=%s addr=0x%08x len=%u more=%u", blockName(block), dest, length,
                 p[0] == DL_SUB_COPY_MORE ? 1u : 0u);
    if (conflicts != 0)
        trace_->line("FLASH", "nor-conflict block=%s addr=0x%08x bytes=%u", blockName(block), firstConflict,
                     conflicts);
    // Placed between programming and save() so that the flipped bit is in the saved file as well.
    if (listed(options_.faults.flipAfterCopy, k))
        flipAfterCopy(block, dest, length, k);
    // Saved before the acknowledgement is built, so a copy is confirmed only once its block is
    // stored.
    if (save(block) < 0)
        return Action::Stop;
    // Acknowledged now, moved and programmed afterwards: the next request
    // waits for it.
    busyFor(options_.timing.copyTimeNs(dest, length), "copy");
    dlReply(reply, KHI_DL_ACK, seq, -1);
    return Action::Reply;
}

// The byte is the middle one of the range (offset length / 2), so that it
// lies inside the image whatever its length, away from the first and last
// words that a partial read-back would look at first. The flipped byte is
// saved like the rest of the copy.
void ModsimModel::flipAfterCopy(int block, uint32_t dest, uint32_t length, uint32_t copy)
{
    // An empty range has no middle byte, and an offset of 0 would touch a byte that is not part of
    // the copy.
    if (length == 0) {
        trace_->line("FAULT", "flip-after-copy copy=%u skipped=empty", copy);
        return;
    }
    // For a length of 5 this is offset 2, the exact middle; for 4 it is also 2, the first byte of
    // the second half.
    const uint32_t offset = length / 2;
    uint8_t &b = regions_[flashRegion(block)][dest - memBlocks[flashRegion(block)].start + offset];
    const uint8_t old = b;
    b = static_cast<uint8_t>(old ^ FLIP_MASK);
    trace_->line("FAULT", "flip-after-copy copy=%u block=%s addr=0x%08x old=0x%02x new=0x%02x", copy,
                 blockName(block), dest + offset, old, b);
}

ModsimModel::Action ModsimModel::wlan(const KHI_Frame &rq, KHI_Frame *reply)
{
    const uint8_t *p = rq.payload;
    const unsigned n = KHI_Frame_length(&rq);
    // Only a MIB get is answered; everything else on the channel goes to
    // the WLAN firmware, which does not talk back here.
    if (n != 7 || p[0] != 0x01 || p[1] != 0x04 || p[2] != 0x01)
        return Action::None;
    KHI_Frame_init(reply, KHI_SVC_S2WF, 0);
    const uint8_t head[3] = {0x02, 0x04, 0x01};
    KHI_Frame_add(reply, head, sizeof head);
    // Bytes 3 to 6 of the request are echoed unchanged, so the requester can match the answer to
    // its question.
    KHI_Frame_add(reply, p + 3, 4);
    // The value is zero whichever item was asked for.
    KHI_Frame_add_LE_U32(reply, 0);
    return Action::Reply;
}
