// The routes of the API, registered on one router. Private to the package.
#pragma once

#include <functional>

#include "api/frame.h"

namespace corvane::engine {
class Engine;
}
namespace corvane::semantic {
class Coordinator;
}

namespace corvane::api {

// Catalogue and reading; then the acquisition workflow (selections, plans,
// approvals, goals) and the daemon's shutdown. stopSoon is called after a
// shutdown request has been answered.
void addCatalogueRoutes(Router& r, engine::Engine& e);
void addDaemonRoutes(Router& r, engine::Engine& e, std::function<void()> stopSoon);
// The person's state: export, import and a backup now (state_routes.cpp).
void addStateRoutes(Router& r, engine::Engine& e);
// The semantic agent's ask and refresh; without a coordinator both answer
// 503 "ai_disabled".
void addAgentRoutes(Router& r, semantic::Coordinator* co);

}  // namespace corvane::api
