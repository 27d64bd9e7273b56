/*
 * Dialling fails immediately with a fixed error, whatever the path.
 */
#include "desktop/controller.hpp"

namespace vantor::desktop {

Result<net::ConnPtr> dialPipe(const ScopePtr&, const std::string&) { return fail("pipe transport not ready"); }

}  // namespace vantor::desktop
