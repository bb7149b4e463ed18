#pragma once
// Equality of decoded property lists for the round-trip targets: as Value's own, except
// that a NaN equals a NaN (what a round trip must keep is that it stays one), and, where
// `wholeSeconds` is set (the XML form), dates less than a second apart are equal.
#include <cmath>

#include "platform/PropertyList.h"

namespace Fuzzing {

inline bool same(const Platform::PropertyList::Value& a, const Platform::PropertyList::Value& b,
                 bool wholeSeconds = false) {
  namespace Plist = Platform::PropertyList;
  if (a.item.index() != b.item.index()) return false;
  if (const auto* x = a.as<double>()) return *x == *b.as<double>() || (std::isnan(*x) && std::isnan(*b.as<double>()));
  if (const auto* x = a.as<Platform::Date>()) {
    const double s = x->secondsSinceReferenceDate, t = b.as<Platform::Date>()->secondsSinceReferenceDate;
    return s == t || (std::isnan(s) && std::isnan(t)) || (wholeSeconds && std::fabs(s - t) < 1);
  }
  if (const auto* x = a.as<Plist::Array>()) {
    const auto& y = *b.as<Plist::Array>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], y[i], wholeSeconds)) return false;
    return true;
  }
  if (const auto* x = a.as<Plist::Dictionary>()) {
    const auto& y = *b.as<Plist::Dictionary>();
    if (x->size() != y.size()) return false;
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
      if (i->first != j->first || !same(i->second, j->second, wholeSeconds)) return false;
    return true;
  }
  return a == b;
}

inline bool same(const Platform::PropertyList::Array& a, const Platform::PropertyList::Array& b) {
  return same(Platform::PropertyList::Value(a), Platform::PropertyList::Value(b));
}

}  // namespace Fuzzing
