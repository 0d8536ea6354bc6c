/*
 * Helpers shared by the callbacks: echoing a message to standard output and the info log, and
 * fetching the newest value of a named metric series.
 */
#include "lumora/graph/callbacks/callback_output.h"

#include <iostream>
#include <stdexcept>

#include "lumora/graph/GraphTrainState.h"
#include "lumora/module/logging.h"

namespace lumora::tarn {

void printAndLog(const std::string& message) {
  std::cout << message << "\n" << std::endl;
  logging::info(message);
}

template <class History>
double lastValue(const History& history, const std::string& name,
                 const std::string& missing_message) {
  auto found = history.find(name);
  // An empty series is refused just like a missing name.
  if (found == history.end() || found->second.empty()) {
    throw std::invalid_argument(missing_message);
  }
  return found->second.back();
}

// The only instantiation provided here, for the train state's history type.
template double lastValue(const GraphTrainState::History&, const std::string&,
                          const std::string&);

}  // namespace lumora::tarn
