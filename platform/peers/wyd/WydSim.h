// Extension points of the wyd simulator's server (WydMain.cpp) for its
// handler files (Wyd*.cpp).
#pragma once

#include <functional>
#include <string>

#include "platform/peers/kelpd/SimServer.h"

namespace WydSim {

// Hooks add their own objects (tasks) to the model the server builds from
// the inventory on each call. Register from static initialisers.
void AddModelHook(std::function<void(PeerSim::ObjectModel&, const rapidjson::Document&)> hook);
void RunModelHooks(PeerSim::ObjectModel& model, const rapidjson::Document& inventory);

// Hooks hear of every accepted CancelTask, by task id.
void AddCancelHook(std::function<void(const std::string& taskId)> hook);
void RunCancelHooks(const std::string& taskId);

} // namespace WydSim
