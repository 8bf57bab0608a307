// Compiled by tests/layers_test.sh in the engine's place: the front end's
// header must not be found.
#include "app.h"
