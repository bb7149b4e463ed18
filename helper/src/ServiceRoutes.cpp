// Which selector goes to which of the Service's methods.
#include <algorithm>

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

std::optional<Platform::PropertyList::Array> Service::dispatch(const Platform::Xpc::Message& message,
                                                              const Platform::PropertyList::Allowance& more) const {
  // A small call can name many items, each with a row of sentences in the answer: the
  // answer's memory is taken before the work starts, so many such calls at once cannot
  // pass the listener's budget. The rows are the items of the call's longest list.
  namespace Plist = Platform::PropertyList;
  std::uint64_t rows = 0;
  for (const Plist::Value& argument : message.arguments)
    if (const auto* array = argument.as<Plist::Array>()) rows = std::max<std::uint64_t>(rows, array->size());
  if (rows > 0 && more && !more(rows * answerBytesPerRow)) return std::nullopt;
  for (const Route& route : routes())
    if (route.selector == message.selector) return (this->*route.answer)(message.arguments);
  return std::nullopt;
}

}  // namespace KelvraHelper
