// The browser's side of the C interface: what a page cannot do through the
// exported kvflash_* calls alone. The events reach the page's script
// through one JavaScript function (Module.kvEvents), field by field, since a
// script cannot take a C callback's struct apart without knowing its
// layout.
#include <cstdint>
#include <emscripten.h>

#include "kvflash.h"

// kind, step, step name, done, total (as doubles: bytes fit in 53 bits),
// image name (or null), address, sequence number, pages (as two halves).
EM_JS(void, kvweb_event,
      (int kind, int step, const char *stepName, double done, double total, const char *image,
       uint32_t address, int seq, uint32_t pagesLow, uint32_t pagesHigh),
      {
          if (!Module.kvEvents)
              return;
          Module.kvEvents({
              kind : kind,
              step : step,
              stepName : stepName ? UTF8ToString(stepName) : "",
              done : done,
              total : total,
              image : image ? UTF8ToString(image) : null,
              address : address >>> 0,
              seq : seq,
              pagesLow : pagesLow >>> 0,
              pagesHigh : pagesHigh >>> 0,
          });
      });

namespace {

void forward(void *, const kvflash_event *e)
{
    kvweb_event(e->kind, e->step, e->step_name, static_cast<double>(e->done),
                static_cast<double>(e->total), e->image, e->address, e->seq,
                static_cast<uint32_t>(e->pages & 0xFFFFFFFFu),
                static_cast<uint32_t>(e->pages >> 32));
}

} // namespace

extern "C" {

// Sends the context's events to Module.kvEvents from now on.
EMSCRIPTEN_KEEPALIVE void kvweb_attachEvents(kvflash *m)
{
    kvflash_set_events(m, forward, nullptr);
}

} // extern "C"
