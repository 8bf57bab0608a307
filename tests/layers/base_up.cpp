// Compiled by tests/layers_test.sh in the base's place: the protocol's
// header must not be found.
#include "KHI.h"
