#pragma once
// The models loaded at start-up: the list of ML virtual hosts from the
// firewall API, the model inventory and every available model pair.
#include "orv/service.hpp"

namespace orv::service {

// Fills mlvh_list, models_dict, models_vh, rf, vect and is_predicting. Waits
// until the firewall API has answered the list request with success.
void load_models(Service& s);

}  // namespace orv::service
