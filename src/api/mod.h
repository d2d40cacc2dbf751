#pragma once
// The local server's one router: the JSON routes under /api, the event stream, and the web
// application's files for every other path.
#include "api/router.h"
#include "api/state.h"

#include <memory>

namespace api {

std::shared_ptr<const Router> router(AppState state);

}  // namespace api
