#pragma once
// The models loaded at start-up: the list of ML virtual hosts from the
// firewall API, the model inventory and every available model pair.
#include "orv/service.hpp"

namespace orv::service {

// First finishes or removes what an interrupted model install left, then
// fills mlvh_list, models_dict, models_vh, rf, vect and is_predicting. Waits
// until the firewall API has answered the list request with success. A pair
// that may be mixed (its install could not be finished) or whose two maps do
// not work together is not loaded: one error names it. The inventory leaves
// a pair that may be mixed out, so that the back end sends it again; a pair
// that does not fit is listed as it lies on disk: sending the same files
// again would change nothing, and would restart the service at every start.
void load_models(Service& s);

}  // namespace orv::service
