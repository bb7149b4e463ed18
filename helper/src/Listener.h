#pragma once
// The listener's delegate: decides, per new connection, whether the caller is served.
#include <cstdint>

#include "HelperContext.h"
#include "Idle.h"
#include "platform/XpcListener.h"

namespace KelvraHelper {

class Listener {
 public:
  /// Both must outlive the listener.
  Listener(const HelperContext& context, Idle& idle) : context_(context), idle_(idle) {}

  /// Accepts an administrator's connection whose home folder lies under /Users (see
  /// PrivilegedTrash::accepts), exports a Service bound to the caller and counts the
  /// connection for the idle exit; refuses, and logs the user id, everyone else.
  bool shouldAcceptNewConnection(Platform::Xpc::Connection& connection) const;

  /// Logs a caller that the listener closed at the identity check, as every refusal is.
  void refused(std::uint32_t user) const;

 private:
  const HelperContext& context_;
  Idle& idle_;
};

}  // namespace KelvraHelper
