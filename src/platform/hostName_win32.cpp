/*
 * Returns the NetBIOS computer name, cut to the length GetComputerNameA reports back.
 */
#include "hostName.h"

#include <windows.h>

std::string hostName_get(void)
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return std::string();
    return std::string(name, size);
}
