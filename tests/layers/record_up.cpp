// Compiled by tests/layers_test.sh in the record's place: the engine's
// header must not be found.
#include "runPlan.h"
