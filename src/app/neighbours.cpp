/*
 * Finds the registered Neighbours, or ends the process, and lists empty slots by name.
 */
#include "app/neighbours.hpp"

#include <cstdio>
#include <cstdlib>

namespace virel::app {

std::shared_ptr<Neighbours> neighbours(shell::App& app) {
  if (auto n = app.state().try_get<Neighbours>()) return n;
  std::fprintf(stderr, "the neighbouring subsystems' operations were asked for before they were registered\n");
  std::fflush(stderr);
  // _Exit runs no static destructors or atexit handlers and need not flush streams, hence the
  // flush before it.
  std::_Exit(101);
}

std::vector<std::string> missing_neighbour_slots(const Neighbours& n) {
  std::vector<std::string> missing;
  for_each_neighbour_slot(n, [&](std::string_view name, const auto& slot) {
    if (!slot) missing.emplace_back(name);
  });
  return missing;
}

}  // namespace virel::app
