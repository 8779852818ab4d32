#pragma once
// The model exchange of a main-loop cycle: the list of ML virtual hosts is
// fetched again and compared with the start-up list; the model inventory is
// posted to the firewall API, which answers with models to install (202, a
// zip archive) or to remove (203, a removal list); any change restarts the
// service, since models are loaded only at start-up.
#include <string>
#include <vector>

#include "orv/service.hpp"

namespace orv::service {

void exchange_models(Service& s);

// What an interrupted install that could not be finished left: the files
// still waiting in its staging directory. A model with one of its two files
// among them may be a mixed pair (one file new, the other old), and must not
// be used; when the staging directory cannot even be listed, any model may.
struct UnfinishedInstall {
    std::string staging;  // the staging directory; empty when nothing is unfinished
    bool unlisted = false;
    std::vector<std::string> files;  // file-system names

    // True when the model of this name (file-system bytes) may be a mixed pair.
    bool mixes(const std::string& model_name) const;
};

// At start-up, before the models are listed and loaded: what an install
// interrupted by the end of an earlier process left (a staging directory, the
// archive) is finished or removed, so that each model's files are all old or
// all new. A failure is logged, and what it leaves unfinished returned.
UnfinishedInstall recover_model_install(Service& s);

}  // namespace orv::service
