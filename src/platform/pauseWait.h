// pauseWait: a plain wait of some milliseconds, for the pause between
// images (the engine cuts it into short slices that look at the stop
// request). On the programs' platforms the thread sleeps; in the browser
// the engine runs on the page's own thread, so the wait hands the thread
// back to the browser (which keeps the serial streams and the page alive)
// and resumes when the time is up.
#pragma once

#include <cstdint>

#ifdef __EMSCRIPTEN__
#include <emscripten.h>
inline void pauseWait_ms(uint32_t ms)
{
    emscripten_sleep(ms);
}
#else
#include <chrono>
#include <thread>
inline void pauseWait_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#endif
