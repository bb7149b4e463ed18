/*
 * Keeps what a listing learned about folders: a device, the inodes of folded files, and the inodes
 * of file children with their places among the children. The numbers lie in one pool of 64-bit
 * words made of blocks, and a small record per folder says where its run starts. The folder node
 * carries its record's slot, and the record is valid just while its key fits the folder's address
 * and present children, so a changed folder finds nothing. New records go through open(); released
 * ones leave garbage in the pool until tidy() packs it anew.
 */
#include "tree/ListedIDs.h"

#include <algorithm>
#include <limits>

namespace DiskScanKit {
namespace {

// Each step can be undone, so different inputs give different results.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A pool smaller than this is never worth tidying.
constexpr std::size_t leastTidied = 4096;

// Makes room for `more` elements at the end of `list`, growing it by an eighth rather
// than doubling it: it is kept for as long as the tree, and grows by a few folders an
// update.
template <class T>
void roomFor(std::vector<T>& list, std::size_t more) {
  const std::size_t needed = list.size() + more;
  // For 8000 needed elements it reserves 9000, and for 800 it reserves 1056.
  if (needed > list.capacity()) list.reserve(needed + std::max<std::size_t>(needed / 8, 256));
}

// Calls `visit` with every folder of the subtree topped by `top`. A folder without
// subfolders (most measured ones) is visited without a stack.
template <class Visit>
void eachFolder(const FileNode& top, Visit&& visit) {
  std::vector<const FileNode*> stack;
  // The stack holds bare pointers, so visit must not free or replace nodes of the subtree.
  for (const FileNode* folder = &top;;) {
    for (const FileNode::Ptr& child : folder->children()) {
      if (child->isDirectory()) stack.push_back(child.get());
    }
    visit(*folder);
    if (stack.empty()) return;
    folder = stack.back();
    stack.pop_back();
  }
}

}  // namespace

std::uint64_t ListedIDs::Kept::device() const {
  return ids_->devices_[ids_->records_[record_].device];
}

std::span<const std::uint64_t> ListedIDs::Kept::folded() const {
  const Record& record = ids_->records_[record_];
  return {ids_->word(record.start), record.folded};
}

std::span<const std::uint64_t> ListedIDs::Kept::inodes() const {
  const Record& record = ids_->records_[record_];
  return {ids_->word(record.start) + record.folded, record.files};
}

const FileNode::Ptr& ListedIDs::Kept::node(std::size_t file) const {
  const Record& record = ids_->records_[record_];
  // A run holds the folded inodes, then the files' inodes, then the places, two to a word with the
  // even file in the low half. With 3 folded and 5 files, the place of file 3 is the high half of
  // word 3 + 5 + 1 = 9.
  const std::uint64_t pair = ids_->word(record.start)[record.folded + record.files + file / 2];
  const auto index = static_cast<std::uint32_t>(file % 2 ? pair >> 32 : pair);
  return folder_->children()[index];
}

void ListedIDs::Mark::add(const FileNode& child) {
  // The multiplication makes the order count, so the same children in another order give another
  // mark. The mark is made of addresses: a child replaced by a new node changes it even if the
  // name is the same.
  value_ = value_ * 0x9E3779B97F4A7C15ULL + mix(reinterpret_cast<std::uintptr_t>(&child));
}

std::uint64_t ListedIDs::childrenMark(const FileNode& folder) {
  Mark mark(folder.children().size());
  for (const FileNode::Ptr& child : folder.children()) mark.add(*child);
  return mark.value();
}

std::uint64_t ListedIDs::keyOf(const FileNode& folder, std::uint64_t children) {
  const std::uint64_t key = children ^ mix(reinterpret_cast<std::uintptr_t>(&folder) + 0x632BE59BD9B4E019ULL);
  // Key 0 belongs to cleared records, so a computed 0 becomes 1 and no folder matches a free slot.
  return key == 0 ? 1 : key;
}

// Unlike the key, this does not depend on the children, so forget() still recognises a folder's
// record after they have changed.
std::uint16_t ListedIDs::ownerOf(const FileNode& folder) {
  return static_cast<std::uint16_t>(mix(reinterpret_cast<std::uintptr_t>(&folder)) | 1);
}

const ListedIDs::Record* ListedIDs::valid(const FileNode& folder, std::uint64_t children) const {
  const std::uint32_t slot = ListedSlot::of(folder);
  // The range test also covers a folder without a record: open() never lets the records outgrow
  // ListedSlot::none.
  if (slot >= records_.size() || records_[slot].key != keyOf(folder, children)) return nullptr;
  return &records_[slot];
}

std::optional<ListedIDs::Kept> ListedIDs::find(const FileNode& folder, std::uint64_t children) const {
  const Record* record = valid(folder, children);
  if (!record) return std::nullopt;
  return Kept(*this, folder, static_cast<std::uint32_t>(record - records_.data()));
}

// Finds the last block that starts at or before the offset. With blocks at 0 and 256, offset 300
// is word 44 of the second. place() never splits a run between blocks, so the pointer serves for
// the whole run.
const std::uint64_t* ListedIDs::word(std::size_t start) const {
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), start,
                                      [](std::size_t at, const Block& block) { return at < block.start; });
  if (after == blocks_.begin()) return nullptr;
  const Block& block = *std::prev(after);
  return block.words.get() + (start - block.start);
}

std::size_t ListedIDs::nextStart(std::size_t size) const {
  if (blocks_.empty()) return end_;
  const std::size_t last = blocks_.back().start + blocks_.back().size;
  return end_ + size <= last ? end_ : last;
}

// Takes room for a run, in a new block if the last one is too full. With a last block of 0 to 256
// and end_ at 250, a run of 10 starts at 256 and the 6 words skipped become garbage. Older blocks
// stay where they are.
std::size_t ListedIDs::place(std::size_t size, std::size_t blockSize) {
  const std::size_t start = nextStart(size);
  if (size > 0 && (blocks_.empty() || start + size > blocks_.back().start + blocks_.back().size)) {
    // What the last block has left is never used.
    garbage_ += start - end_;
    const std::size_t words = std::max(size, blockSize);
    blocks_.push_back({start, words, std::make_unique_for_overwrite<std::uint64_t[]>(words)});
  }
  end_ = start + size;
  return start;
}

// Gives the folder a new record and room for its run; the caller has to fill in the words. The old
// record is forgotten first, so on null the folder is left with none. The pointer holds until the
// records grow again.
ListedIDs::Record* ListedIDs::open(const FileNode& folder, std::uint64_t children, std::uint64_t device,
                                   std::size_t folded, std::size_t files) {
  forget(folder);
  constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
  const std::size_t size = folded + files + (files + 1) / 2;
  // Counts and offsets are stored in 32 bits, so a run that would pass that range is refused.
  if (folded > most || files > most || nextStart(size) + size > most) return nullptr;
  auto number = std::find(devices_.begin(), devices_.end(), device) - devices_.begin();
  if (static_cast<std::size_t>(number) == devices_.size()) {
    // Device numbers are 16 bits wide: the last one given out is 65535, and a further device is
    // refused.
    if (devices_.size() > std::numeric_limits<std::uint16_t>::max()) return nullptr;
    devices_.push_back(device);
  }
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (records_.size() >= ListedSlot::none) return nullptr;
    slot = static_cast<std::uint32_t>(records_.size());
    roomFor(records_, 1);
    records_.emplace_back();
  }
  Record& record = records_[slot];
  // A new block is an eighth of the pool: it is kept for as long as the tree, and grows
  // by a few folders an update.
  const std::size_t start = place(size, std::max<std::size_t>(end_ / 8, 256));
  record = {keyOf(folder, children), static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(folded),
            static_cast<std::uint32_t>(files), static_cast<std::uint16_t>(number), ownerOf(folder)};
  ListedSlot::set(folder, slot);
  return &record;
}

void ListedIDs::reserve(std::size_t folders, std::size_t words) {
  records_.reserve(records_.size() + folders);
  // One block of just the room asked for, unless the last has it.
  if (words > 0 && (blocks_.empty() || nextStart(words) != end_)) end_ = place(words, words);
  // untidy() measures growth against tidied_, so filling the reserved room does not count as
  // growth.
  tidied_ = std::max(tidied_, end_ + words);
}

void ListedIDs::keep(const FileNode& folder, std::uint64_t children, std::uint64_t device,
                     std::span<const std::uint64_t> run, std::size_t folded, std::size_t files) {
  // Readers find the parts of a run by the two counts, so its length has to agree with them.
  if (run.size() != words(folded, files)) return;
  const Record* record = open(folder, children, device, folded, files);
  if (record) std::copy(run.begin(), run.end(), word(record->start));
}

// Keeps what a listing learned, provided the folder still has the children it had then; places
// taken from other children would point at the wrong nodes.
void ListedIDs::store(const FileNode& folder, const Folder& learned) {
  if (learned.children != childrenMark(folder)) return;
  // The file nodes are the folder's children, most often in the listing's order.
  const FileNode::Children& children = folder.children();
  const std::size_t files = learned.files.size();
  std::vector<std::uint64_t> run(learned.folded);
  run.reserve(words(learned.folded.size(), files));
  for (const File& file : learned.files) run.push_back(file.inode);
  std::unordered_map<const FileNode*, std::uint32_t> places;
  std::uint32_t next = 0;
  for (std::size_t at = 0; at < files; ++at) {
    const FileNode* node = learned.files[at].node;
    while (next < children.size() && children[next]->isDirectory()) ++next;
    // Files in the children's order are matched in one pass. At a mismatch next stays put, and a
    // map of all places, built once, answers instead.
    if (next < children.size() && children[next].get() == node) {
      addPlace(run, at, next++);
      continue;
    }
    if (places.empty()) {
      for (std::uint32_t place = 0; place < children.size(); ++place) places.emplace(children[place].get(), place);
    }
    const auto found = places.find(node);
    if (found == places.end()) return;  // not a child: nothing is kept
    addPlace(run, at, found->second);
  }
  keep(folder, learned.children, learned.device, run, learned.folded.size(), files);
}

// The run stays in the pool as garbage, and its length must be read before the record is cleared.
void ListedIDs::release(std::uint32_t slot) {
  Record& record = records_[slot];
  garbage_ += words(record);
  record = {};
  free_.push_back(slot);
}

void ListedIDs::forget(const FileNode& folder) {
  const std::uint32_t slot = ListedSlot::of(folder);
  if (slot == ListedSlot::none) return;
  ListedSlot::set(folder, ListedSlot::none);
  // The slot may come from another ListedIDs, as in takeFrom(), or have been given to another
  // folder since, so the owner is compared before the record is released.
  if (slot < records_.size() && records_[slot].owner == ownerOf(folder)) release(slot);
}

void ListedIDs::forgetAll(const FileNode& top) {
  if (folders() == 0) return;
  eachFolder(top, [this](const FileNode& folder) { forget(folder); });
}

// Copies the records of a subtree from another pool. A folder carries a single slot, so from then
// on it points into this pool. Folders whose children have changed are passed over.
void ListedIDs::takeFrom(const ListedIDs& from, const FileNode& top) {
  if (from.folders() == 0 || &from == this) return;
  eachFolder(top, [&](const FileNode& folder) {
    const std::uint64_t children = childrenMark(folder);
    const Record* kept = from.valid(folder, children);
    if (!kept) return;
    const std::uint64_t* run = from.word(kept->start);
    const Record copy = *kept;
    Record* record = open(folder, children, from.devices_[copy.device], copy.folded, copy.files);
    if (record) std::copy(run, run + words(copy), word(record->start));
  });
}

// Asks for tidying when over half the pool is garbage, as with 5001 of 10000 words, or when it has
// more than doubled since the last time. The second test catches folders freed without forget(),
// whose words were never counted as garbage.
bool ListedIDs::untidy() const {
  return end_ >= leastTidied && (garbage_ * 2 > end_ || end_ > 2 * tidied_);
}

// Packs the live runs into one block. It must be given the top of the whole tree, because records
// of folders outside it are dropped.
void ListedIDs::tidy(const FileNode& top) {
  if (!untidy()) return;
  // Live: the records that the tree's folders find now.
  std::vector<bool> live(records_.size(), false);
  eachFolder(top, [&](const FileNode& folder) {
    if (const Record* record = valid(folder, childrenMark(folder))) live[record - records_.data()] = true;
  });
  std::size_t size = 0;
  for (std::size_t slot = 0; slot < records_.size(); ++slot) {
    if (live[slot]) size += words(records_[slot]);
  }
  Block pool{0, size, size > 0 ? std::make_unique_for_overwrite<std::uint64_t[]>(size) : nullptr};
  std::size_t filled = 0;
  free_.clear();
  for (std::size_t slot = 0; slot < records_.size(); ++slot) {
    Record& record = records_[slot];
    if (!live[slot]) {
      record = {};
      free_.push_back(static_cast<std::uint32_t>(slot));
      continue;
    }
    // The old blocks are read here and cleared after the loop, and the run is looked up before
    // start is overwritten with its new offset.
    const std::uint64_t* run = word(record.start);
    std::copy(run, run + words(record), pool.words.get() + filled);
    record.start = static_cast<std::uint32_t>(filled);
    filled += words(record);
  }
  // Free slots were added in rising order, so empty records at the end match the end of free_.
  // With 3, 8 and 9 free out of 10, slots 9 and 8 go and 3 stays. Live records keep their slots,
  // so the folders' numbers still hold.
  while (!records_.empty() && records_.back().key == 0 && !free_.empty() && free_.back() == records_.size() - 1) {
    records_.pop_back();
    free_.pop_back();
  }
  blocks_.clear();
  if (size > 0) blocks_.push_back(std::move(pool));
  end_ = size;
  garbage_ = 0;
  tidied_ = size;
}

// Counts the room taken, not the room used: whole blocks and the vectors' capacities.
std::size_t ListedIDs::bytes() const {
  std::size_t pool = 0;
  for (const Block& block : blocks_) pool += block.size;
  return pool * sizeof(std::uint64_t) + blocks_.capacity() * sizeof(Block) + records_.capacity() * sizeof(Record) +
         free_.capacity() * sizeof(std::uint32_t) + devices_.capacity() * sizeof(std::uint64_t);
}

}  // namespace DiskScanKit
