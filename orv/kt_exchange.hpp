#pragma once
// The KT exchange of a main-loop cycle: the exported false-positive data,
// downloaded when its hash changes and published to the analysis workers,
// and the training records collected on q_kt, handed to the sender threads.
#include "orv/service.hpp"

namespace orv::service {

void exchange_kt(Service& s);

}  // namespace orv::service
