#include "hostName.h"

#include <unistd.h>

std::string hostName_get(void)
{
    // POSIX allows 255 bytes; a name that fills the buffer may have been
    // cut without a terminator, so one byte more is kept as the end.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return std::string(name);
}
