#pragma once
// Stands in for NSBundle.mainBundle: the executable's path and its information
// dictionary. On Linux there is no bundle on disk; an executable's Info.plist is embedded
// in it at build time (kelvra_embed_info_plist in CMake) and decoded here.
#include <optional>
#include <string>

#include "platform/PropertyList.h"

namespace Platform::MainBundle {

/// The running executable's path as the kernel knows it (/proc/self/exe, links
/// resolved); absent when it cannot be read.
std::optional<std::string> executablePath();

/// The embedded Info.plist as a dictionary; an empty dictionary when the executable
/// carries none or it does not decode. Decoded once; thread-safe.
const PropertyList::Value& infoDictionary();

}  // namespace Platform::MainBundle
