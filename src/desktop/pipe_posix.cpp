#include "desktop/controller.hpp"

namespace vantor::desktop {

Result<net::ConnPtr> dialPipe(const ScopePtr&, const std::string&) { return fail("named pipes exist only on Windows"); }

}  // namespace vantor::desktop
