#pragma once
// Fixed waits for the router's services (netifd, fw4 ...) to act on a change.
#include <chrono>

// The factor of TARN_MODEM_TIME_SCALE, from 0 to 1, that shortens these waits in tests; unset,
// as on a router, or any other value: 1.
double pause_scale();

// Sleeps for length times pause_scale().
void pause_for(std::chrono::milliseconds length);
