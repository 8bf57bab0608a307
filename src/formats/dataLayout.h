// dataLayout: a block of per-unit fields in the layout that the firmware
// reads (kv_flashprogram --data-layout FILE --field NAME=VALUE). The file
// describes the block field by field: the unit's id as text, integers of a
// given width and byte order, a MAC address, bytes or text, the date, fixed
// bytes, padding, and a CRC-32 or SHA-256 over the block or a part of it
// (docs/PROVISIONING.md). It is checked whole when read (sizes, overlaps,
// the checksums' ranges) and rendered once per run into bytes that go to the
// module as --data bytes do.
//
// The file is TOML, and only the part of it that a layout needs: top-level
// keys, [[field]] tables, integers (decimal, 0x), strings ("..." with the
// escapes \" \\ \b \t \n \f \r \uXXXX \UXXXXXXXX, and '...'), true/false
// and one-line arrays of integers, each key once. The Python package and
// kv_station read the same files with Python's own TOML reader (tomllib)
// and render the same bytes (python/kvflash/layout.py); a file this reader
// refuses for using more of TOML than that is refused with its line number.
// A reader of that small subset here, rather than a TOML library, keeps
// the program free of new dependencies, and bounded: files of at most
// DATALAYOUT_MAX_FILE bytes, DATALAYOUT_MAX_FIELDS fields and blocks of
// DATALAYOUT_MAX_BLOCK bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

constexpr size_t DATALAYOUT_MAX_FILE = 0x10000;
constexpr size_t DATALAYOUT_MAX_FIELDS = 256;
constexpr uint32_t DATALAYOUT_MAX_BLOCK = 0x10000;

struct DataLayoutField {
    enum Type { Unit, Text, Bytes, Uint, Int, Mac, Date, Fixed, Pad, Crc32, Sha256 };
    // Where the value of a Text, Bytes, Uint, Int or Mac field comes from:
    // the file (Value), or with each unit (a pool range or a column of the
    // units' CSV at a station, or a value given as NAME=VALUE).
    enum Source { None, Value, Pool, Column, Given };
    enum DateFormat { DateText, DateYmd, DateUnix };
    std::string name;
    Type type = Fixed;
    uint32_t offset = 0;
    uint32_t size = 0;
    bool bigEndian = false;
    uint8_t pad = 0; // Unit, Text, Bytes: after the value; Pad: every byte
    Source source = None;
    std::string pool, column;   // the station's sources, by name
    std::vector<uint8_t> fixed; // Value: the bytes from the file
    DateFormat dateFormat = DateText;
    uint32_t overFrom = 0, overTo = 0; // Crc32, Sha256: bytes [from, to)
};

struct DataLayout {
    std::string name; // the file, as given: what the failure lines name
    std::optional<uint32_t> address;
    uint32_t size = 0;
    uint8_t fill = 0xFF; // the bytes that no field covers
    std::vector<DataLayoutField> fields;
};

// A date of the proleptic Gregorian calendar.
struct DataLayoutDate {
    int year = 1970, month = 1, day = 1;
};

// What one unit brings to a rendering: values by field name, as given on
// the command line (a number in decimal or 0x, a MAC address, hex pairs for
// bytes, the text itself for text), the unit's id for the unit field, and
// the date the date fields hold.
struct DataLayoutValues {
    std::map<std::string, std::string> given;
    std::optional<std::string> unit;
    DataLayoutDate date;
};

// Reads and checks the layout in a file's bytes. 0, or -1 with *error set
// to "NAME: line N: why" or "NAME: field F.key: why".
int dataLayout_parse(const std::string &name, const std::string &text, DataLayout *layout,
                     std::string *error);
// Reads a file (at most DATALAYOUT_MAX_FILE bytes) and checks it.
int dataLayout_load(const char *path, DataLayout *layout, std::string *error);

// The block for one unit. 0, or -1 with *error naming the field and why its
// value does not fit (or is missing).
int dataLayout_render(const DataLayout &layout, const DataLayoutValues &values,
                      std::vector<uint8_t> *block, std::string *error);

// Today in UTC.
DataLayoutDate dataLayout_today();
// "YYYY-MM-DD" into a date that exists. False when it is not one.
bool dataLayout_parseDate(const std::string &text, DataLayoutDate *date);

// The CRC-32 of zlib, Ethernet and PNG (reflected polynomial 0xEDB88320,
// initial and final value all ones).
uint32_t dataLayout_crc32(const uint8_t *bytes, size_t count);
