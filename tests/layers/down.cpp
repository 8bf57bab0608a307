// Compiled by tests/layers_test.sh in the engine's place: headers of the
// engine and of the layers below it are found.
#include "kvLimits.h"
#include "runPlan.h"
#include "runRecord.h"
#include "serialPort.h"

int kvLayerProbeDown()
{
    return static_cast<int>(KV_CHUNK_MAX);
}
