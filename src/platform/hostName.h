// hostName: the name of the machine a run is on, for the run record. One
// source file per platform (hostName_posix.cpp, hostName_win32.cpp).
#pragma once

#include <string>

// gethostname; on Windows GetComputerNameA. An empty text when the system
// does not tell it.
std::string hostName_get(void);
