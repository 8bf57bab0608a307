#!/bin/sh
# The build keeps every include pointing down: a source compiled with a
# layer's include path finds the headers of that layer and the layers below
# it, and not a header of a layer above (each probe is one include of one).
# Usage: layers_test.sh CMAKE BUILD_DIR
cmake=$1
build=$2
if ! out=$("$cmake" --build "$build" --target kv_layer_probe_down 2>&1); then
    printf '%s\n' "$out"
    echo "a source in the engine's place did not find the engine's and lower headers" >&2
    exit 1
fi
for probe in engine_up:app.h record_up:runPlan.h base_up:KHI.h; do
    target=kv_layer_probe_${probe%%:*}
    header=${probe#*:}
    if out=$("$cmake" --build "$build" --target "$target" 2>&1); then
        echo "$target compiled: a lower layer found $header" >&2
        exit 1
    fi
    if ! printf '%s\n' "$out" | grep -q "$header: No such file"; then
        printf '%s\n' "$out"
        echo "$target failed, but not for want of $header" >&2
        exit 1
    fi
    echo "$target: $header not found, as it must not be"
done
