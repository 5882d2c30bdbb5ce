/*
 * Creates the shared backend record, unlocked and with generation 0.
 */
#include "process/backend.hpp"

namespace quon_lumora::process {

std::shared_ptr<BackendProcess> new_backend_state() { return std::make_shared<BackendProcess>(); }

}  // namespace quon_lumora::process
