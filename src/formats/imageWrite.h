// imageWrite: the text files that kv_flashread saves, made from runs
// (imageRuns.h). Each writer gives one string with "\n" line ends; a caller
// writes it to a file opened in binary mode so that the bytes are the same
// on every platform. The runs are written as given; bytes of a run past
// 0xFFFFFFFF are left out.
#pragma once

#include <string>
#include <vector>

#include "imageRuns.h"

// Intel HEX of the runs: an extended linear address record (type 04) before
// the first data record and wherever the upper 16 bits of the address
// change, data records (type 00) of 16 bytes that never cross a 64 KiB
// boundary, and the end record (type 01). Runs are written in the order
// given; an empty list gives the end record alone.
std::string imageWrite_intelHex(const std::vector<ImageRun> &runs);

// Motorola S-record of the runs: an S0 header, S3 data records of 16 bytes
// and an S7 end record with start address 0.
std::string imageWrite_sRecord(const std::vector<ImageRun> &runs);
