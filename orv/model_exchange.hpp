#pragma once
// The model exchange of a main-loop cycle: the list of ML virtual hosts is
// fetched again and compared with the start-up list; the model inventory is
// posted to the firewall API, which answers with models to install (202, a
// zip archive) or to remove (203, a removal list); any change restarts the
// service, since models are loaded only at start-up.
#include "orv/service.hpp"

namespace orv::service {

void exchange_models(Service& s);

// At start-up, before the models are listed and loaded: what an install
// interrupted by the end of an earlier process left (a staging directory, the
// archive) is finished or removed, so that each model's files are all old or
// all new. Failures are logged.
void recover_model_install(Service& s);

}  // namespace orv::service
