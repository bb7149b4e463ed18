/*
 * Binds a service to one caller, keeping the context by reference and the home as its own text.
 */
#include "Service.h"

namespace KelvraHelper {

Service::Service(const HelperContext& context, std::uint32_t user, std::string home)
    : context(context), user(user), home(std::move(home)) {}

}  // namespace KelvraHelper
