/*
 * The current signal address starts as the default read from the services just stored.
 */
#include "desktop/shell/app_state.hpp"

namespace desktop {

AppState::AppState(ShellServices services_in, PersistedIdentity identity_in)
    : services(std::move(services_in)),
      identity(std::move(identity_in)),
      signal_url(services.default_signal_url) {}

}  // namespace desktop
