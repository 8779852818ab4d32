#pragma once
// The model exchange of a main-loop cycle: the list of ML virtual hosts is
// fetched again and compared with the start-up list; the model inventory is
// posted to the firewall API, which answers with models to install (202, a
// zip archive) or to remove (203, a removal list); any change restarts the
// service, since models are loaded only at start-up.
#include "orv/service.hpp"

namespace orv::service {

void exchange_models(Service& s);

}  // namespace orv::service
