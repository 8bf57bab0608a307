// ELF files as the GNU tools write them: a C program and an assembly one
// linked by gcc and by ld with their default linker scripts (the code at
// 0x08000000, AF1), with and without -N, 32- and 64-bit, and one with load
// addresses apart from the run addresses. The first loadable segment of a
// default link also carries the ELF and program headers below the code;
// what --image programs is what the allocated sections hold, byte for byte
// what `objcopy -O ihex` and `objcopy -O binary` make of the same file.
// Without gcc or binutils the cases are skipped, except under CI, where
// they fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "imageRead.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

constexpr uint32_t BLOCK = 0x20800;
constexpr uint32_t AF1 = 0x08000000;

const char kProgram[] = "const char message[] = \"flash text\";\n"
                        "int counter = 0x1234;\n"
                        "int zeroed;\n"
                        "void _start(void) { for (;;) counter += message[zeroed]; }\n";

const char kAssembly[] = "    .text\n"
                         "    .globl _start\n"
                         "_start:\n"
                         "    jmp _start\n"
                         "    .section .rodata\n"
                         "message: .ascii \"flash text in rodata\"\n"
                         "    .data\n"
                         "value: .long 0x11223344\n"
                         "    .bss\n"
                         "zeroed: .space 16\n";

// Code run from RAM, loaded from flash: every section's load address
// (AT) apart from its run address.
const char kScript[] = "SECTIONS {\n"
                       "  .text 0x20000000 : AT(0x08000000) { *(.text) }\n"
                       "  .rodata 0x20000800 : AT(0x08000400) { *(.rodata) }\n"
                       "  .data 0x20001000 : AT(0x08000800) { *(.data) }\n"
                       "  .bss : { *(.bss) }\n"
                       "  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }\n"
                       "}\n";

const std::string kGcc =
    "gcc -O1 -nostdlib -static -fno-pie -no-pie -Wl,--build-id=none -Wl,-Ttext=0x08000000 ";

struct ToolCase {
    const char *name;
    std::string make; // the shell command that makes app.elf in the folder
};

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

class ElfFromToolchain : public testing::TestWithParam<ToolCase> {};

// A shell command in the folder: its status (0 when it exited 0).
int shell(const TempDir &dir, const std::string &command)
{
    const std::string line = "cd '" + dir.path + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
}

std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::string runsText(const std::vector<ImageRun> &runs)
{
    std::string text;
    char line[64];
    for (const ImageRun &r : runs) {
        std::snprintf(line, sizeof line, "0x%08X+%zu ", r.address, r.bytes.size());
        text += line;
    }
    return text;
}

TEST_P(ElfFromToolchain, ProgramsWhatObjcopyWrites)
{
    const ToolCase &c = GetParam();
    TempDir dir;
    dir.write("app.c", Bytes(kProgram, kProgram + sizeof kProgram - 1));
    dir.write("app.s", Bytes(kAssembly, kAssembly + sizeof kAssembly - 1));
    dir.write("app.ld", Bytes(kScript, kScript + sizeof kScript - 1));
    if (shell(dir, c.make) != 0 ||
        shell(dir, "objcopy -O ihex app.elf app.hex && objcopy -O binary app.elf app.bin") != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "cannot make the ELF file: " << c.make;
        GTEST_SKIP() << "no tools to make it: " << c.make;
    }

    std::vector<ImageRun> fromElf, fromHex;
    ImageFileFormat format = ImageFileFormat::Binary;
    ImageFault fault;
    ASSERT_EQ(imageRead_file(dir.file("app.elf").c_str(), &fromElf, &format, &fault), 0)
        << fault.where << ": " << fault.reason;
    EXPECT_EQ(format, ImageFileFormat::Elf);
    ASSERT_EQ(imageRead_file(dir.file("app.hex").c_str(), &fromHex, nullptr, &fault), 0)
        << fault.where << ": " << fault.reason;
    EXPECT_EQ(runsText(fromElf), runsText(fromHex));
    ASSERT_EQ(fromElf.size(), fromHex.size());
    for (size_t i = 0; i < fromElf.size(); i++)
        EXPECT_TRUE(fromElf[i].bytes == fromHex[i].bytes) << "run " << i;

    // objcopy -O binary: the bytes from the first address placed to the
    // last, the gaps filled with zeros.
    ASSERT_FALSE(fromElf.empty());
    EXPECT_EQ(fromElf.front().address, AF1);
    const Bytes binary = kvtest::readFile(dir.file("app.bin"));
    Bytes flat;
    for (const ImageRun &r : fromElf) {
        flat.resize(r.address - fromElf.front().address, 0);
        flat.insert(flat.end(), r.bytes.begin(), r.bytes.end());
    }
    EXPECT_TRUE(flat == binary) << flat.size() << " bytes placed, objcopy wrote " << binary.size();

    // Programmed where objcopy puts it.
    dir.subdir("flash");
    dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")}));
    const RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port,
                                            "-e1", "--image", dir.file("app.elf"), "--verify"});
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    const Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    for (const ImageRun &run : fromElf)
        EXPECT_TRUE(Bytes(af1.begin() + (run.address - AF1),
                          af1.begin() + (run.address - AF1 + run.bytes.size())) == run.bytes)
            << std::hex << run.address;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ElfFromToolchain,
    testing::Values(ToolCase{"Gcc64", kGcc + "-o app.elf app.c"},
                    ToolCase{"Gcc64N", kGcc + "-Wl,-N -o app.elf app.c"},
                    ToolCase{"Gcc32", kGcc + "-m32 -o app.elf app.c"},
                    ToolCase{"Gcc32N", kGcc + "-m32 -Wl,-N -o app.elf app.c"},
                    ToolCase{"Ld64", "as -o app.o app.s && ld -Ttext=0x08000000 -o app.elf app.o"},
                    ToolCase{"Ld64N", "as -o app.o app.s && ld -N -Ttext=0x08000000 -o app.elf app.o"},
                    ToolCase{"Ld32", "as --32 -o app.o app.s && ld -m elf_i386 -Ttext=0x08000000 -o app.elf app.o"},
                    ToolCase{"Ld32N",
                             "as --32 -o app.o app.s && ld -m elf_i386 -N -Ttext=0x08000000 -o app.elf app.o"},
                    ToolCase{"Ld32SectionStart",
                             "as --32 -o app.o app.s && ld -m elf_i386 --section-start=.text=0x08000000 "
                             "-Tdata=0x08004000 -o app.elf app.o"},
                    ToolCase{"Ld32LoadAddresses", "as --32 -o app.o app.s && ld -m elf_i386 -T app.ld -o app.elf app.o"},
                    ToolCase{"Ld64LoadAddresses", "as -o app.o app.s && ld -T app.ld -o app.elf app.o"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
