#include "snapshots/SnapshotKeys.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <utility>

#include "tree/NameKey.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit::SnapshotKeys {
namespace {

using Entries = ScanSnapshot::Entries;
constexpr std::size_t none = std::string_view::npos;

bool isCanonical(std::string_view component) {
  return isASCII(component) || Platform::canonicalKey(component) == component;
}

// Where the first component at or after `from` (the start of a component, or the "/"
// before one) that is not in NFC begins; `none` when every one is. NFC holds component
// by component: "/" never combines with what stands beside it.
std::size_t firstRespelled(std::string_view path, std::size_t from) {
  for (std::size_t at = from;;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (!isCanonical(path.substr(at, end - at))) return at;
    if (end == path.size()) return none;
    at = end + 1;
  }
}

// The bytes of the whole components at the start of `path` that `previous` shares.
std::size_t sharedComponents(std::string_view path, std::string_view previous) {
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first - path.begin());
  const auto endsAt = [common](std::string_view text) { return common == text.size() || text[common] == '/'; };
  if (endsAt(path) && endsAt(previous)) return common;
  const std::size_t slash = common == 0 ? none : path.rfind('/', common - 1);
  return slash == none ? 0 : slash + 1;
}

// A path still to be keyed: `keyed->key` holds the key of its components before `next`.
struct Item {
  Keyed* keyed;
  int side;
  std::size_t next;
  std::size_t level;  // the components keyed so far
};

Item startItem(Keyed& keyed, int side, std::size_t firstRespelled) {
  keyed.key.reserve(keyed.path.size());
  keyed.key.assign(keyed.path.substr(0, firstRespelled));
  const auto level = static_cast<std::size_t>(std::count(keyed.key.begin(), keyed.key.end(), '/'));
  return {&keyed, side, firstRespelled, level};
}

// The spellings one folder's child has in each snapshot.
struct Group {
  std::array<std::optional<std::string_view>, 2> spelling;
  bool twinned = false;

  void add(int side, std::string_view raw) {
    std::optional<std::string_view>& seen = spelling[static_cast<std::size_t>(side)];
    if (!seen)
      seen = raw;
    else if (*seen != raw)
      twinned = true;
  }
};

// Whether a path of `entries` or of `unread` (sorted) begins with the whole components
// `prefix`: that is, whether the snapshot spells that folder exactly so.
bool spells(const Entries& entries, const std::vector<std::string_view>& unread, const std::string& prefix) {
  if (entries.contains(prefix) || std::binary_search(unread.begin(), unread.end(), prefix)) return true;
  const std::string below = prefix + '/';
  const auto entry = entries.lower_bound(below);
  if (entry != entries.end() && entry->first.starts_with(below)) return true;
  const auto path = std::lower_bound(unread.begin(), unread.end(), std::string_view(below));
  return path != unread.end() && path->starts_with(below);
}

// Keys the items one level (component) at a time, so that the folders above a component
// are keyed before its twins are looked for.
void keyItems(std::vector<Item>& items, const std::array<const Side*, 2>& sides) {
  std::array<std::vector<std::string_view>, 2> unread;
  for (std::size_t s = 0; s < 2; ++s) {
    for (const Keyed& folder : sides[s]->unread) unread[s].push_back(folder.path);
    std::sort(unread[s].begin(), unread[s].end());
  }
  struct Step {
    Item* item;
    std::string_view raw;
    std::string_view canon;  // `raw` itself, or a spelling in `respellings`
    Group* group = nullptr;
  };
  std::deque<std::string> respellings;  // stays where it is as it grows
  // Each item joins at the level of its first respelled component and then moves down
  // one level a round, so the items of a round are all at its level.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.level < b.level; });
  auto joining = items.begin();
  std::vector<Item*> active;
  std::vector<Step> steps;
  for (std::size_t level = joining->level; joining != items.end() || !active.empty(); ++level) {
    for (; joining != items.end() && joining->level == level; ++joining) active.push_back(&*joining);
    steps.clear();
    steps.reserve(active.size());
    respellings.clear();
    for (Item* item : active) {
      const std::string_view path = item->keyed->path;
      const std::size_t end = std::min(path.find('/', item->next), path.size());
      const std::string_view raw = path.substr(item->next, end - item->next);
      // Paths below one respelled folder follow each other: its name is read once.
      std::string_view canon = raw;
      if (!steps.empty() && steps.back().raw == raw)
        canon = steps.back().canon;
      else if (!isASCII(raw))
        if (std::string respelled = Platform::canonicalKey(raw); respelled != raw)
          canon = respellings.emplace_back(std::move(respelled));
      steps.push_back({item, raw, canon});
    }

    // Only a folder with a respelled child can hold twins; the children that are their
    // own key join those groups, and the snapshots' plain paths are asked last.
    std::map<std::pair<std::string_view, std::string_view>, Group> groups;
    const Step* previous = nullptr;
    for (Step& step : steps)
      if (step.raw != step.canon) {
        const bool sameGroup =
            previous && previous->canon == step.canon && previous->item->keyed->key == step.item->keyed->key;
        step.group = sameGroup ? previous->group : &groups[{step.item->keyed->key, step.canon}];
        step.group->add(step.item->side, step.raw);
        previous = &step;
      }
    if (!groups.empty()) {
      for (Step& step : steps)
        if (step.raw == step.canon) {
          const auto found = groups.find({step.item->keyed->key, step.canon});
          if (found == groups.end()) continue;
          step.group = &found->second;
          step.group->add(step.item->side, step.raw);
        }
      for (auto& [where, group] : groups)
        for (int s = 0; s < 2 && !group.twinned; ++s)
          if (spells(*sides[static_cast<std::size_t>(s)]->entries, unread[static_cast<std::size_t>(s)],
                     std::string(where.first) + std::string(where.second)))
            group.add(s, where.second);
    }

    for (Step& step : steps) {
      Item& item = *step.item;
      const bool keepBytes = step.group && step.group->twinned;
      item.keyed->key += keepBytes ? step.raw : step.canon;
      if (keepBytes && step.raw != step.canon) item.keyed->canonical = false;
      const std::size_t end = item.next + step.raw.size();
      if (end == item.keyed->path.size()) {
        item.next = none;
      } else {
        item.keyed->key += '/';
        item.next = end + 1;
        ++item.level;
      }
    }
    std::erase_if(active, [](const Item* item) { return item->next == none; });
  }
}

// Finds the respelled entries of one snapshot, in one pass over the map, with where each
// one's first respelled component begins. Paths next to each other in the map share most
// of their components, which need no second look.
std::vector<std::size_t> findRespelled(Side& side) {
  std::vector<std::size_t> starts;
  std::string_view previous;
  std::size_t previousRespelled = none;
  for (auto entry = side.entries->begin(); entry != side.entries->end(); ++entry) {
    const std::string_view path = entry->first;
    const std::size_t shared = sharedComponents(path, previous);
    const std::size_t respelled =
        previousRespelled != none && previousRespelled < shared ? previousRespelled : firstRespelled(path, shared);
    previous = path;
    previousRespelled = respelled;
    if (respelled == none) continue;
    side.respelledInOrder.push_back(entry);
    side.respelled.push_back({std::string(), path, entry->second, true});
    starts.push_back(respelled);
  }
  return starts;
}

}  // namespace

std::optional<std::int64_t> Side::bytes(std::string_view key) const {
  if (const auto entry = entries->find(std::string(key)); entry != entries->end()) return entry->second;
  const auto found = std::lower_bound(respelled.begin(), respelled.end(), key,
                                      [](const Keyed& keyed, std::string_view wanted) { return keyed.key < wanted; });
  if (found != respelled.end() && found->key == key) return found->bytes;
  return std::nullopt;
}

Sides keyed(const ScanSnapshot& earlier, const ScanSnapshot& later) {
  Sides sides;
  const std::array<std::pair<Side*, const ScanSnapshot*>, 2> both = {{{&sides.earlier, &earlier}, {&sides.later, &later}}};
  std::array<std::vector<std::size_t>, 2> starts;
  std::size_t count = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    const auto& [side, snapshot] = both[s];
    side->entries = &snapshot->entries();
    starts[s] = findRespelled(*side);
    side->unread.reserve(snapshot->unreadFolders().size());
    for (const std::string& path : snapshot->unreadFolders()) side->unread.push_back({std::string(), path, 0, true});
    count += starts[s].size() + side->unread.size();
  }

  // Both sides' vectors of keyed paths are complete: the items may point into them.
  std::vector<Item> items;
  items.reserve(count);
  for (std::size_t s = 0; s < 2; ++s) {
    Side& side = *both[s].first;
    for (std::size_t i = 0; i < starts[s].size(); ++i)
      items.push_back(startItem(side.respelled[i], static_cast<int>(s), starts[s][i]));
    for (Keyed& folder : side.unread) {
      const std::size_t respelled = firstRespelled(folder.path, 0);
      if (respelled == none)
        folder.key.assign(folder.path);
      else
        items.push_back(startItem(folder, static_cast<int>(s), respelled));
    }
  }
  if (!items.empty()) keyItems(items, {&sides.earlier, &sides.later});

  // Respelled paths found in map order mostly share what made them so, and keep their
  // order as keys.
  const auto byKey = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  for (Side* side : {&sides.earlier, &sides.later})
    if (!std::is_sorted(side->respelled.begin(), side->respelled.end(), byKey))
      std::sort(side->respelled.begin(), side->respelled.end(), byKey);
  return sides;
}

}  // namespace DiskScanKit::SnapshotKeys
