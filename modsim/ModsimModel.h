// ModsimModel: the emulated module behind either transport.
//
// The model takes one request frame at a time and produces at most one
// reply frame; it knows nothing of sockets or serial lines. It holds:
// - the memory map of memBlocks, each region backed by a byte array. A read
//   of a byte outside every region gives 0; a write there is dropped. The
//   boot ROM and the three flash blocks are read-only for memory writes
//   (flash changes only through erase and copy); such a write is dropped
//   and traced. The word at 0x0500009C is the identity word: it reads as
//   the configured identity and ignores writes.
// - the three flash controllers (module_map.h). A write to a command
//   register is taken only while the unlock register holds the unlock
//   word. A mass erase sets the whole block (0x20800 bytes) to 0xFF, a page
//   erase its 2048 bytes, both at once; the erase time only delays bit 1 of
//   the status register, which reads 0 from the command until the time has
//   passed and 1 afterwards (and at start).
// - NOR flash: a copy only clears bits (new = old & data); bytes whose old
//   value lacks bits that the data has are counted as conflicts and traced.
// - shared-RAM staging for the download and copy commands, with the image
//   checksum checked by the copy: the complement of the 32-bit byte sum.
// - optional persistence: each flash block in DIR/wf.bin, af0.bin, af1.bin,
//   rewritten atomically (temporary file, fsync, rename) after every change
//   and before the reply that confirms it goes out. A change that cannot be
//   saved is not answered at all: handle() returns Stop and failure() says
//   which file and why, and the transports stop serving, so that the tool
//   fails its run instead of taking a block for kept that is not.
//
// Replies (service; payload):
//   7; 11 00 word                read (01 addr width)
//   7; 12 00                     write (02 addr width value)
//   7; 13 00 old-word            modify (03 addr width op1 op2): new = (old & op1) | op2
//   7; 14 00 word...             dump (04 addr 00 count): count words from addr, each
//                                as a 32-bit read sees it
//   7; (sub|0x10) 01             a service-7 request too short or unknown; a dump
//                                whose count is 0 or over 378, whose address is not
//                                a multiple of 4, or whose words do not all lie in
//                                one region of the memory map
//   2; 05 seq                    download or copy done
//   2; 04 seq 11                 resend request (injected faults only)
//   2; 04 seq 12                 download or copy refused (range, length, checksum,
//                                staged bytes missing, injected refusal)
//   2; 04 seq 13                 unknown service-2 sub-command or short request
//   1; 02 04 01 arg1 arg2 value  MIB get (01 04 01 arg1 arg2); value is 0
//   no reply                     any other service-1 frame, any other service
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KHI_Frame.h"
#include "ModsimTrace.h"

// Injected faults. Frames are counted over all services, downloads over
// download requests (a resent chunk counts again) and copies over copy
// requests, all from 1 in arrival order; replies are counted from 1 in the
// order they go out.
struct ModsimFaults {
    struct Resend {
        uint32_t first; // the download request that gets the first resend request
        uint32_t times; // how many download requests in a row get one
    };
    std::vector<Resend> resendDl;
    bool resendAll = false; // every chunk is asked for once more
    std::vector<uint32_t> refuseDl;
    std::vector<uint32_t> refuseCopy;
    std::vector<uint32_t> badSeq;
    std::vector<uint32_t> flipAfterCopy; // copies whose middle byte is flipped once programmed
    uint32_t disconnectAfter = 0; // TCP: the frame after which the client is dropped
    uint32_t silenceAfter = 0;    // the frame from which nothing is answered
    bool garbage = false;         // UART: junk and a bad header before every reply
    bool badHeader = false;       // UART: a bad header before every reply
    uint32_t oversizeHeader = 0;  // UART: an over-long header before this reply
    uint8_t stuckStatus = 0;      // bit b for flashBlocks[b]
    std::vector<uint32_t> eraseMisses; // flash bytes that no erase clears (they read 0x00)
};

// Parses one --fault argument into faults. 0, or -1 with a message in *error.
int ModsimFaults_parse(ModsimFaults *faults, const char *text, std::string *error);

// The module's own flash times (--flash-timing), so that a run against the
// emulator takes the time a real module would spend, not only the line's.
// The module does one thing at a time: an erase or a copy keeps it busy
// for its time, and it takes no request meanwhile, so the reply to the
// next request waits until the work is done. A copy is acknowledged first
// and done afterwards, as the module moves the bytes out of shared RAM
// after it has acknowledged the copy. All zero: the module is never busy.
struct ModsimFlashTiming {
    uint32_t eraseMs = 0;     // erase-ms: one page erase
    uint32_t massMs = 0;      // mass-ms: a mass erase (default: erase-ms)
    uint32_t programUs = 0;   // program-us: each flash page a copy writes into
    uint32_t copyNs = 0;      // copy-ns: each byte a copy moves out of shared RAM
    bool massGiven = false;
    bool on() const { return eraseMs != 0 || massMs != 0 || programUs != 0 || copyNs != 0; }
    // Nanoseconds a copy of `length` bytes to flash address `dest` keeps
    // the module busy: the pages it writes into, whole, and its bytes.
    uint64_t copyTimeNs(uint32_t dest, uint32_t length) const;
};

// Parses the --flash-timing argument: KEY=N pairs separated by commas, the
// keys erase-ms, mass-ms, program-us, copy-ns (each at most once, N a
// whole number up to 3600000). 0, or -1 with a message in *error.
int ModsimFlashTiming_parse(ModsimFlashTiming *timing, const char *text, std::string *error);
// The fault syntax, for the usage text.
extern const char *const MODSIM_FAULT_HELP;

class ModsimModel {
public:
    struct Options {
        uint32_t identity = 2;
        uint32_t erasePageMs = 0;
        uint32_t eraseMassMs = 0;
        std::string flashDir; // empty: memory only
        ModsimFaults faults;
        ModsimFlashTiming timing;
    };

    // What the transport does with a request after handle().
    enum class Action {
        Reply,      // send the reply frame
        None,       // the request gets no reply
        Disconnect, // drop the connection without answering (injected)
        Stop,       // the module cannot go on (see failure()): stop serving, unanswered
    };

    explicit ModsimModel(const Options &options, ModsimTrace *trace = nullptr);
    ~ModsimModel();
    ModsimModel(const ModsimModel &) = delete;
    ModsimModel &operator=(const ModsimModel &) = delete;

    // Takes the flash directory for this emulator alone (creating it when
    // missing): an exclusive flock on LOCK_FILE inside it, held until the
    // model goes. Nothing to do without a flash directory. 0, or -1 with a
    // message in *error (another emulator holds it, or the lock file cannot
    // be made).
    int lock(std::string *error);
    static constexpr const char *LOCK_FILE = "kv_modsim.lock";

    // Loads the flash blocks from the flash directory (creating it when
    // missing); blocks without a file, or with a short one, stay erased
    // where the file ends. 0, or -1 with a message in *error.
    int load(std::string *error);

    // Takes one request frame (header + `length` payload bytes in the
    // record) and fills *reply when the action is Reply.
    Action handle(const KHI_Frame &request, KHI_Frame *reply);

    // Whether a reply that is about to go out carries an injected oversize
    // header (counts the replies, so call it once per reply sent).
    bool nextReplyOversize();
    const ModsimFaults &faults() const { return options_.faults; }
    // Why the model stopped (a flash block that could not be saved: the
    // file and the system's error), or empty while it serves.
    const std::string &failure() const { return failure_; }

    // ---- Direct access, for tests and for the transports ----
    // 32-bit little-endian word as a memory read sees it (registers included).
    uint32_t readWord(uint32_t address);
    // The bytes of a flash block (0 WF, 1 AF0, 2 AF1).
    const std::vector<uint8_t> &flash(int block) const { return regions_[static_cast<size_t>(block) + 1]; }
    // Number of NOR conflicts seen so far (bytes programmed over unerased bits).
    uint64_t norConflicts() const { return norConflicts_; }
    uint32_t framesReceived() const { return frames_; }
    // Replaces the clock (milliseconds, monotonic) for the erase timing.
    void setClock(std::function<uint64_t()> nowMs) { nowMs_ = std::move(nowMs); }
    // Replaces the clock (nanoseconds, CLOCK_MONOTONIC) of the flash timing.
    void setClockNs(std::function<uint64_t()> nowNs) { nowNs_ = std::move(nowNs); }
    // With --flash-timing: the time (nanoseconds, on that clock) until which
    // the module is busy with its last erase or copy; the transports hold
    // the next request until then. 0 when it has never been busy.
    uint64_t busyUntilNs() const { return busyUntilNs_; }

    static const char *blockName(int block);
    static std::string blockFile(int block); // "wf.bin", "af0.bin", "af1.bin"

private:
    struct Controller {
        uint32_t base;
        int block; // index in flashBlocks
        uint32_t unlock = 0;
        uint64_t doneAtMs = 0; // status bit 1 reads set from this time on
        bool busy = false;     // an erase whose time has not passed (or never will)
    };

    // Memory access through the map. `width` in bits: 8, 16 or 32 (others: 32).
    uint32_t read(uint32_t address, uint8_t width);
    // 0, or -1 when a flash block that changed could not be saved.
    int write(uint32_t address, uint8_t width, uint32_t value);
    uint8_t *bytePtr(uint32_t address, int *region);
    static bool inOneRegion(uint32_t address, uint64_t length);
    Controller *controllerAt(uint32_t address, uint32_t *offset);
    int controllerCommand(Controller &c, uint32_t value);

    Action romdbg(const KHI_Frame &rq, KHI_Frame *reply);
    Action download(const KHI_Frame &rq, KHI_Frame *reply);
    Action chunk(const KHI_Frame &rq, KHI_Frame *reply);
    Action copy(const KHI_Frame &rq, KHI_Frame *reply);
    Action wlan(const KHI_Frame &rq, KHI_Frame *reply);
    static void dlReply(KHI_Frame *reply, uint8_t code, uint8_t seq, int reason);

    int save(int block);
    void flipAfterCopy(int block, uint32_t dest, uint32_t length, uint32_t copy);
    bool resendFor(uint32_t n);
    static bool listed(const std::vector<uint32_t> &list, uint32_t n);

    Options options_;
    ModsimTrace *trace_;
    ModsimTrace nullTrace_;
    std::array<std::vector<uint8_t>, 9> regions_; // one per memBlocks entry
    std::vector<uint8_t> staged_;                 // per shared-RAM byte: downloaded since the last copy
    std::array<Controller, 3> controllers_;
    std::function<uint64_t()> nowMs_;
    std::function<uint64_t()> nowNs_;
    uint64_t busyUntilNs_ = 0;
    // Busy for `ns` from now (or from the end of the work before, should
    // that still be going on); traced.
    void busyFor(uint64_t ns, const char *what);
    uint32_t frames_ = 0;
    uint32_t downloads_ = 0;
    uint32_t copies_ = 0;
    uint32_t replies_ = 0;
    bool lastResent_ = false;
    uint64_t norConflicts_ = 0;
    int lockFd_ = -1;
    std::string failure_;
};
