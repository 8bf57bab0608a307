// Data layouts (dataLayout.h): the TOML subset, the checks made when a
// layout is read, the bytes of a rendering, and --data-layout / --field on
// kv_flashprogram's command line becoming one more --data region. The same
// layouts rendered by Python and by kv_station are compared with these bytes
// in tests/provision.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "dataLayout.h"
#include "sha256.h"
#include "testutil.h"

namespace {

using kvtest::hex;
using kvtest::TempDir;

// The layout of docs/PROVISIONING.md's example.
const char *const kExample = R"(# factory block
address = 0x0801F800
size = 64
fill = 0xFF

[[field]]
name = "magic"
type = "fixed"
hex = "4B:56:46:31"        # "KVF1"

[[field]]
name = "version"
type = "uint"
size = 2
value = 1

[[field]]
name = "unit"
type = "unit"
size = 16

[[field]]
name = 'mac'
type = "mac"
pool = "mac"

[[field]]
name = "serial"
type = "uint"
size = 4
endian = "big"
pool = "serial"

[[field]]
name = "cal"
type = "int"
size = 2
column = "cal"

[[field]]
name = "made"
type = "date"
format = "ymd"

[[field]]
name = "reserved"
type = "pad"
size = 2
byte = 0

[[field]]
name = "crc"
type = "crc32"
offset = 60
)";

// The name "t.toml" is only a label for messages, as the text is passed directly. A function that
// returns a value cannot use ASSERT, so a failed parse is reported and the caller still gets the
// layout as it stands.
DataLayout parsed(const std::string &text)
{
    DataLayout layout;
    std::string error;
    EXPECT_EQ(dataLayout_parse("t.toml", text, &layout, &error), 0) << error;
    return layout;
}

TEST(DataLayout, Crc32IsZlibs)
{
    const char *check = "123456789";
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits. A null pointer is
    // accepted when the length is 0, and the result is then 0.
    EXPECT_EQ(dataLayout_crc32(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
    EXPECT_EQ(dataLayout_crc32(nullptr, 0), 0u);
}

TEST(DataLayout, ExampleRendersFieldByField)
{
    const DataLayout layout = parsed(kExample);
    ASSERT_EQ(layout.address, 0x0801F800u);
    ASSERT_EQ(layout.size, 64u);
    DataLayoutValues v;
    v.unit = "SN-0001";
    // Values are given as text whatever the type of the field. A number may be written in hex, as
    // here, or in decimal, as "cal" is.
    v.given = {{"mac", "02:4B:56:00:00:01"}, {"serial", "0x01020304"}, {"cal", "-2"}};
    v.date = {2026, 12, 18};
    std::vector<uint8_t> b;
    std::string error;
    ASSERT_EQ(dataLayout_render(layout, v, &b, &error), 0) << error;
    // Starting from the fill byte covers bytes 40 to 59, which belong to no field.
    std::vector<uint8_t> want(64, 0xFF);
    // By offset: magic 0, version 4, unit 6 (seven characters, then nine zeros), mac 22, serial
    // 28, cal 32, made 34, reserved 38. Little endian is the default, so -2 is FE FF and the year
    // 2026, 0x07EA, is EA 07; serial asks for big endian and reads 1 2 3 4.
    const uint8_t head[] = {'K', 'V', 'F', '1', 1, 0, 'S', 'N', '-', '0', '0', '0', '1', 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0x02, 0x4B, 0x56, 0, 0, 1, 1, 2, 3, 4, 0xFE, 0xFF,
                            0xEA, 0x07, 12, 18, 0, 0};
    std::memcpy(want.data(), head, sizeof head);
    // The crc field has no "over", so it covers the block from its start to its own offset, 60.
    // The fill bytes in the gap count too, which is why want must be complete up to there first.
    const uint32_t crc = dataLayout_crc32(want.data(), 60);
    for (int i = 0; i < 4; i++)
        want[60 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    EXPECT_EQ(hex(b), hex(want));
}

TEST(DataLayout, ChecksumsOverAPartAndInOrder)
{
    // Without a size the block ends with its last field: 3 bytes, a CRC of 4 and a digest of 32
    // make 39. Ranges leave out their end, so [1, 3] covers bytes 1 and 2, and [0, 7] covers the
    // data and the finished CRC.
    const DataLayout layout = parsed(R"(
[[field]]
name = "a"
type = "fixed"
hex = "010203"
[[field]]
name = "sum"
type = "crc32"
over = [1, 3]
endian = "big"
[[field]]
name = "digest"
type = "sha256"
over = [0, 7]
)");
    std::vector<uint8_t> b;
    std::string error;
    ASSERT_EQ(dataLayout_render(layout, {}, &b, &error), 0) << error;
    ASSERT_EQ(b.size(), 39u);
    const uint8_t part[] = {2, 3};
    const uint32_t crc = dataLayout_crc32(part, 2);
    // Big endian puts the high byte at offset 3 and the low one at 6.
    EXPECT_EQ(b[3], crc >> 24);
    EXPECT_EQ(b[6], crc & 0xFF);
    Sha256 ctx;
    uint8_t digest[32];
    sha256_init(&ctx);
    // Hashes the first seven bytes as rendered, with the CRC in place. The digests agree only if
    // the CRC was stored before the digest was made.
    sha256_update(&ctx, b.data(), 7);
    sha256_final(&ctx, digest);
    EXPECT_EQ(std::memcmp(digest, b.data() + 7, 32), 0);
}

struct BadLayout {
    const char *name;
    const char *text;
    const char *error; // a part of the line
};

class DataLayoutRefused : public testing::TestWithParam<BadLayout> {};

// The layout must fail to parse, not fail later at rendering. Only a part of the message is
// compared, but it has to begin with the file name.
TEST_P(DataLayoutRefused, NamesWhy)
{
    DataLayout layout;
    std::string error;
    EXPECT_EQ(dataLayout_parse("t.toml", GetParam().text, &layout, &error), -1);
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    EXPECT_EQ(error.rfind("t.toml: ", 0), 0u) << error;
}

#define F(body) "[[field]]\nname = \"f\"\n" body "\n"
// In Overlap, f takes bytes 0 to 3 and g, two bytes at offset 3, takes 3 to 4, so they share just
// byte 3. CrcAtStart has nothing before it, so its default range is [0, 0], which is empty. In
// CrcOverLaterSum, b lies at bytes 8 to 39, inside a's range, but comes after a in the file, and
// checksums are made in file order.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DataLayoutRefused,
    testing::Values(
        BadLayout{"NoFields", "size = 4\n", "no [[field]]"},
        BadLayout{"OtherTable", "[field]\n", "line 1: tables other than [[field]]"},
        BadLayout{"InlineTable", F("type = {a = 1}"), "line 3: a value"},
        BadLayout{"Float", F("type = \"uint\"\nsize = 1.5"), "line 4: floats"},
        BadLayout{"LeadingZero", F("type = \"uint\"\nsize = 04"), "leading zero"},
        BadLayout{"MultiLine", F("type = \"\"\"text\"\"\""), "multi-line"},
        BadLayout{"Unclosed", F("type = \"text"), "closing quote"},
        BadLayout{"Twice", F("type = \"pad\"\ntype = \"pad\""), "line 4: type is given twice"},
        BadLayout{"Trailing", F("type = \"pad\" x"), "after the value"},
        BadLayout{"UnknownTop", "offset = 1\n" F("type = \"pad\"\nsize = 1"), "unknown key 'offset'"},
        BadLayout{"UnknownType", F("type = \"float\""), "field f.type: one of"},
        BadLayout{"KeyOfOtherType", F("type = \"uint\"\nsize = 4\nhex = \"00\""), "unknown key 'hex'"},
        BadLayout{"IntSize", F("type = \"uint\"\nsize = 3"), "1, 2, 4 or 8"},
        BadLayout{"ValueTooBig", F("type = \"uint\"\nsize = 1\nvalue = 256"), "0 to 255"},
        BadLayout{"NegativeTooSmall", F("type = \"int\"\nsize = 1\nvalue = -129"), "-128 to 127"},
        BadLayout{"TwoSources", F("type = \"uint\"\nsize = 4\npool = \"a\"\ncolumn = \"b\""),
                  "give one of pool, column"},
        BadLayout{"TextTooLong", F("type = \"text\"\nsize = 2\nvalue = \"abc\""), "3 bytes do not fit 2"},
        BadLayout{"BadHex", F("type = \"fixed\"\nhex = \"0\""), "not pairs of hex"},
        BadLayout{"BadEndian", F("type = \"uint\"\nsize = 2\nendian = \"middle\""), "\"little\" or \"big\""},
        BadLayout{"PastSize", "size = 2\n" F("type = \"uint\"\nsize = 4"), "past the block's 2 bytes"},
        BadLayout{"Overlap",
                  F("type = \"uint\"\nsize = 4") "[[field]]\nname = \"g\"\ntype = \"pad\"\nsize = 2\noffset = 3\n",
                  "field g: overlaps field f (bytes 3 to 3)"},
        BadLayout{"SameName", F("type = \"pad\"\nsize = 1") F("type = \"pad\"\nsize = 1"), "given twice"},
        BadLayout{"BadName", "[[field]]\nname = \"1x\"\ntype = \"pad\"\nsize = 1\n", "field[0].name"},
        BadLayout{"CrcOverItself", F("type = \"crc32\"\nover = [0, 4]"), "holds the checksum itself"},
        BadLayout{"CrcAtStart", F("type = \"crc32\""), "[0, 0] is not a range"},
        BadLayout{"CrcPastEnd", "size = 8\n" F("type = \"crc32\"\nover = [4, 9]"), "[4, 9] is not a range"},
        BadLayout{"CrcOverLaterSum",
                  "[[field]]\nname = \"a\"\ntype = \"crc32\"\noffset = 40\nover = [0, 40]\n"
                  "[[field]]\nname = \"b\"\ntype = \"sha256\"\noffset = 8\nover = [0, 4]\n",
                  "holds field b, a checksum made after it"},
        BadLayout{"DateFormat", F("type = \"date\"\nformat = \"dmy\""), "\"text\", \"ymd\" or \"unix\""},
        BadLayout{"NotUtf8", "# \xff\n" F("type = \"pad\"\nsize = 1"), "not UTF-8"}),
    [](const testing::TestParamInfo<BadLayout> &i) { return std::string(i.param.name); });
#undef F

// The well-formed neighbours of the refused ones read.
TEST(DataLayout, NeighboursOfTheRefusedRead)
{
    // Each value sits right at a limit or uses a looser spelling that must be read: CRLF line
    // ends, an underscore in a number, spaces inside the double brackets, a comma after the last
    // item. The text is three bytes in UTF-8 and fills its size exactly, -128 is the lowest
    // one-byte integer, and the range ends right where the checksum begins, at 4.
    const DataLayout l = parsed("# c\r\naddress = 0x0801_F800 # t\r\n\r\n[[ field ]]\nname = \"f\"\n"
                                "type = 'text'\nsize = 3\nvalue = \"a\\u00e9\"\n"
                                "[[field]]\nname = \"g\"\ntype = \"int\"\nsize = 1\nvalue = -128\n"
                                "[[field]]\nname = \"s\"\ntype = \"crc32\"\nover = [0, 4,]\n");
    EXPECT_EQ(l.address, 0x0801F800u);
    ASSERT_EQ(l.fields.size(), 3u);
    // A text value given in the layout is already turned into bytes by the parser, with the escape
    // written out as UTF-8.
    EXPECT_EQ(l.fields[0].fixed, (std::vector<uint8_t>{'a', 0xC3, 0xA9}));
    EXPECT_EQ(l.fields[2].overTo, 4u);
}

struct BadValue {
    const char *name;
    const char *field;
    const char *value;
    const char *error;
};

class DataLayoutValueRefused : public testing::TestWithParam<BadValue> {};

TEST_P(DataLayoutValueRefused, NamesTheField)
{
    const DataLayout layout = parsed(kExample);
    DataLayoutValues v;
    v.unit = "SN-0001";
    v.given = {{"mac", "02:4B:56:00:00:01"}, {"serial", "7"}, {"cal", "0"}};
    // Starts from values that render and changes one, so the failure can only come from that one.
    // For made, unit and colour this adds an entry; the others are replaced.
    v.given[GetParam().field] = GetParam().value;
    std::vector<uint8_t> b;
    std::string error;
    EXPECT_EQ(dataLayout_render(layout, v, &b, &error), -1);
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// SerialTooBig is 2 to the power of 32, one more than four bytes hold, and CalTooSmall is one
// below the lowest 16-bit integer. UnitTooLong shows that a given value goes before v.unit, which
// would fit. BadDate has the right form but no such day exists.
INSTANTIATE_TEST_SUITE_P(
    Values, DataLayoutValueRefused,
    testing::Values(BadValue{"MacShort", "mac", "02:4B:56:00:00", "field mac: '02:4B:56:00:00' is not a MAC"},
                    BadValue{"SerialTooBig", "serial", "4294967296", "does not fit 4 bytes"},
                    BadValue{"SerialOctal", "serial", "0o7", "is not a number"},
                    BadValue{"CalTooSmall", "cal", "-32769", "-32768 to 32767"},
                    BadValue{"UnitTooLong", "unit", "SN-000000000000001", "18 bytes do not fit 16"},
                    BadValue{"BadDate", "made", "2026-02-30", "is not a date"},
                    BadValue{"NoSuchField", "colour", "red", "no field 'colour'"}),
    [](const testing::TestParamInfo<BadValue> &i) { return std::string(i.param.name); });

TEST(DataLayout, MissingValueNamesItsSource)
{
    const DataLayout layout = parsed(kExample);
    DataLayoutValues v;
    v.unit = "SN-0001";
    std::vector<uint8_t> b;
    std::string error;
    // mac, serial and cal all lack a value; the message names mac, the first of them in the
    // layout, with its source and the option that would supply it.
    EXPECT_EQ(dataLayout_render(layout, v, &b, &error), -1);
    EXPECT_NE(error.find("field mac: no value (from pool range mac: --field mac=VALUE)"),
              std::string::npos)
        << error;
}

// The command line: the block joins options.data after the --data bytes.
struct Args {
    // argv points into these strings, so args must not change once the constructor has run.
    std::vector<std::string> args;
    std::vector<char *> argv;
    RunOptions options;
    CmdlineEnd end;
    int status;
    explicit Args(std::vector<std::string> a) : args(std::move(a))
    {
        // Goes in before the pointers are taken, as it moves the strings.
        args.insert(args.begin(), "kv_flashprogram");
        for (auto &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // appParams is shared by the whole program. Resetting it here keeps one command line from
        // leaking into the next, and also means that it holds the settings of the Args built last.
        appDefaults(&appParams);
        status = parseArgs(&appParams, &options, static_cast<int>(args.size()), argv.data(), &end);
    }
};

TEST(DataLayoutOption, BecomesOneMoreDataRegion)
{
    TempDir dir;
    // strlen leaves the closing zero byte out of the file.
    const std::string file = dir.write("f.toml", std::vector<uint8_t>(kExample, kExample + std::strlen(kExample)));
    Args a({"--data", "0x0801F000:AA", "--data-layout", file, "--unit", "SN-0001", "--field",
            "mac=02:4B:56:00:00:01", "--field", "serial=16909060", "--field", "cal=-2", "--field",
            "made=2026-12-18"});
    ASSERT_EQ(a.status, 0) << a.end.failure.preface << a.end.failure.message();
    // The asserted order is the --data region first and the block of the layout after it.
    ASSERT_EQ(a.options.data.size(), 2u);
    EXPECT_EQ(a.options.data[0].address, 0x0801F000u);
    EXPECT_EQ(a.options.data[1].address, 0x0801F800u);
    // The expected bytes come from the renderer itself: this test is about how the options reach
    // it, and ExampleRendersFieldByField checks the bytes. 16909060 is 0x01020304 in decimal. The
    // option gives the date as the field made, here it is v.date, and both must give the same four
    // bytes.
    DataLayoutValues v;
    v.unit = "SN-0001";
    v.given = {{"mac", "02:4B:56:00:00:01"}, {"serial", "16909060"}, {"cal", "-2"}};
    v.date = {2026, 12, 18};
    std::vector<uint8_t> want;
    std::string error;
    ASSERT_EQ(dataLayout_render(parsed(kExample), v, &want, &error), 0) << error;
    EXPECT_EQ(hex(a.options.data[1].bytes), hex(want));
}

// The two options are taken out before getopt_long reads the rest: an
// abbreviation of --data stays one, an option's argument that reads like
// them stays the argument, and the "=" forms are taken.
TEST(DataLayoutOption, TakenOutBeforeTheTable)
{
    TempDir dir;
    const std::string file = dir.write("f.toml", std::vector<uint8_t>(kExample, kExample + std::strlen(kExample)));
    Args a({"--dat", "0x0801F000:AA", "-s", "h", "--data-layout=" + file, "--unit", "--field", "--field=mac=02:4B:56:00:00:01",
            "--field", "serial=1", "--fie" /* not taken: no such option */, "--field", "cal=0"});
    EXPECT_EQ(a.status, 1); // --fie is refused by the table, as before
    // The word after --unit is its argument although it reads --field, so the scan has to know
    // which options take one. That holds for grouped letters too: in -vs the s takes the next
    // word, h.
    Args b({"--dat", "0x0801F000:AA", "-vs", "h", "--data-layout=" + file, "--unit", "--field",
            "--field=mac=02:4B:56:00:00:01", "--field", "serial=1", "--field", "cal=0"});
    ASSERT_EQ(b.status, 0) << b.end.failure.preface << b.end.failure.message();
    EXPECT_STREQ(b.options.unit, "--field");
    // Read after b was built, so this is b's host and not a's.
    EXPECT_STREQ(appParams.serverHost, "h");
    ASSERT_EQ(b.options.data.size(), 2u);
    EXPECT_EQ(b.options.data[0].bytes, std::vector<uint8_t>{0xAA});
    // The unit field starts at byte 6 of the block, and "--field" is seven characters long, which
    // gives 6 to 13.
    EXPECT_EQ(std::string(b.options.data[1].bytes.begin() + 6, b.options.data[1].bytes.begin() + 13), "--field");
}

TEST(DataLayoutOption, OldCommandLinesReadAsBefore)
{
    // Both are abbreviations of --data. They stay unique only as long as getopt_long's table does
    // not list --data-layout, which starts with the same letters.
    Args a({"--dat", "0x0801F800:AA", "--da=0x0801F900:BB"});
    ASSERT_EQ(a.status, 0) << a.end.failure.message();
    EXPECT_EQ(a.options.data.size(), 2u);
    Args b({"--d", "0x0801F800:AA"}); // ambiguous (--data, --dry-run), as it was
    EXPECT_EQ(b.status, 1);
    Args c({"--", "--data-layout", "x"}); // after "--": words, refused as words
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.end.failure.context, "Bad Argument --data-layout");
}

struct BadOption {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for the example's file
    // Compared in full, while preface below needs only to be a part of the text. An empty preface
    // is found in any string, so those cases check the context alone.
    const char *context;
    const char *preface;
};

class DataLayoutOptionRefused : public testing::TestWithParam<BadOption> {};

TEST_P(DataLayoutOptionRefused, SaysWhy)
{
    TempDir dir;
    const std::string file = dir.write("f.toml", std::vector<uint8_t>(kExample, kExample + std::strlen(kExample)));
    // A copy, because the parameter is const and FILE is replaced by the real path.
    std::vector<std::string> args = GetParam().args;
    for (std::string &s : args)
        if (s == "FILE")
            s = file;
    Args a(args);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.end.failure.context, GetParam().context);
    EXPECT_NE(a.end.failure.preface.find(GetParam().preface), std::string::npos) << a.end.failure.preface;
}

// A field given twice is refused; the later value does not win. In MissingValue the unit and mac
// are there, so serial is the first field without a value. That failure is put down to
// --data-layout, whereas a wrong name or form is put down to --field.
INSTANTIATE_TEST_SUITE_P(
    Options, DataLayoutOptionRefused,
    testing::Values(
        BadOption{"FieldWithoutLayout", {"--field", "a=1"}, "Bad --field Option", "no --data-layout"},
        BadOption{"FieldWithoutEquals", {"--data-layout", "FILE", "--field", "mac"}, "Bad --field Option",
                  "NAME=VALUE"},
        BadOption{"FieldTwice",
                  {"--data-layout", "FILE", "--field", "cal=1", "--field", "cal=2"},
                  "Bad --field Option",
                  "given twice"},
        BadOption{"UnknownField", {"--data-layout", "FILE", "--field", "colour=1"}, "Bad --field Option",
                  "no layout has that field"},
        BadOption{"NoSuchFile", {"--data-layout", "/nonexistent/f.toml"}, "Bad --data-layout Option",
                  "/nonexistent/f.toml: No such file"},
        BadOption{"LayoutWithoutFile", {"--data-layout"}, "Bad --data-layout Option", ""},
        BadOption{"FieldWithoutValue", {"--data-layout", "FILE", "--field"}, "Bad --field Option", ""},
        BadOption{"MissingValue",
                  {"--data-layout", "FILE", "--unit", "U", "--field", "mac=02:4B:56:00:00:01"},
                  "Bad --data-layout Option",
                  "field serial: no value"}),
    [](const testing::TestParamInfo<BadOption> &i) { return std::string(i.param.name); });

} // namespace
