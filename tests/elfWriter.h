// elfWriter: little-endian ELF files of any shape, made from runs, for the
// tests, the fuzz target and the benchmark. No program of the tool writes
// ELF: this gives the readers ELF files from the same runs as the text
// writers.
#pragma once

#include <cstdint>
#include <vector>

#include "imageRuns.h"

// An ELF file of the runs, 64-bit when bits is 64 and 32-bit otherwise: an
// executable with one PT_LOAD segment per run (physical and virtual address
// the run's address) and no sections; runs past the 65534th are left out,
// and so are bytes of a run past 0xFFFFFFFF.
std::vector<uint8_t> elfWriter_write(const std::vector<ImageRun> &runs, unsigned bits);
