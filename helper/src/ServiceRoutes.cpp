// Which selector goes to which of the Service's methods.
#include "Service.h"
#include "trash/PrivilegedTrash.h"

namespace KelvraHelper {

namespace Selector = TrashKit::PrivilegedTrash::Selector;

const Service::Route Service::table_[] = {
    {Selector::helperVersion, &Service::answerHelperVersion},
    {Selector::moveToTrash, &Service::answerMoveToTrash},
    {Selector::putBack, &Service::answerPutBack},
    {Selector::switchDaemon, &Service::answerSwitchDaemon},
    {Selector::heldFiles, &Service::answerHeldFiles},
    {Selector::restartHolder, &Service::answerRestartHolder},
};

std::span<const Service::Route> Service::routes() { return table_; }

std::optional<Platform::PropertyList::Array> Service::dispatch(const Platform::Xpc::Message& message) const {
  for (const Route& route : routes())
    if (route.selector == message.selector) return (this->*route.answer)(message.arguments);
  return std::nullopt;
}

}  // namespace KelvraHelper
