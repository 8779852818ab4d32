#pragma once
// Waiting that tests can shorten: every fixed wait of the service goes
// through sleep_for, scaled by the wait_scale setting.
namespace orv::core {

// Sleeps `seconds` × wait_scale. Releases the GIL when the caller holds it.
void sleep_for(double seconds);

}  // namespace orv::core
