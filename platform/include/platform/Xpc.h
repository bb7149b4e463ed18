#pragma once
// Stands in for XPC: messages and interfaces, the listener with its connections, and
// the client's connection. See the three headers for what differs on Linux.
#include "platform/XpcClientConnection.h"
#include "platform/XpcListener.h"
#include "platform/XpcMessage.h"
