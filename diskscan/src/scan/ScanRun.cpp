// The run of one scan: workers over a shared stack of folders, the supervisor that gives
// up stalled folders, commits and roll-ups, statistics and progress.
#include "scan/ScanRun.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "scan/DiskScannerHooks.h"
#include "platform/Dataless.h"
#include "platform/LargePages.h"
#include "platform/Date.h"
#include "platform/Mutex.h"
#include "platform/PathText.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

struct Hooked {
  Platform::Mutex lock;
  DiskScannerHooks::Hooks hooks KELVRA_GUARDED_BY(lock);
};

Hooked& hooked() {
  static Hooked* const shared = new Hooked;  // never freed: given-up workers may outlive exit
  return *shared;
}

Platform::MonotonicClock stallClock() {
  Hooked& h = hooked();
  Platform::MutexLock hold(h.lock);
  if (h.hooks.clock) return h.hooks.clock;
  return Platform::monotonicNow;
}

}  // namespace

void DiskScannerHooks::install(Hooks hooks) {
  Hooked& h = hooked();
  Platform::MutexLock hold(h.lock);
  h.hooks = std::move(hooks);
}

void DiskScannerHooks::reset() { install({}); }

// Room for the ledgers of a run's roots, apart from the heaps, each made in place by the
// worker that first needs it. Allocated by the workers one by one, they would sit in the
// workers' heaps among the lists the tree keeps, and their pages would stay resident once
// the measurements that hold them are let go; here they lie together and go together.
// The room is made resident a stretch at a time, in one call, as the first ledger in it
// is made: a page fault for every few ledgers cost a run over thousands of new folders,
// each with a linked file, milliseconds.
class ScanRun::LedgerBlock {
 public:
  explicit LedgerBlock(std::size_t count)
      : slots_(count), made_(new bool[count]()), prepared_(new std::atomic<bool>[stretchOf(count) + 1]()) {
    for (std::size_t at = 0; at < count; at += slotsPerBlock) {
      void* block = Platform::LargePages::allocateBlock();
      if (!block) throw std::bad_alloc();
      blocks_.emplace_back(block);
    }
  }
  ~LedgerBlock() {
    for (std::size_t at = 0; at < slots_; ++at) {
      if (made_[at]) std::launder(slot(at))->~HardLinkLedger();
    }
  }
  LedgerBlock(const LedgerBlock&) = delete;
  LedgerBlock& operator=(const LedgerBlock&) = delete;

  /// Makes the ledger of slot `at`, once; callers of one slot take turns.
  HardLinkLedger* make(std::size_t at) {
    if (!prepared_[stretchOf(at)].exchange(true, std::memory_order_relaxed)) {
      Platform::LargePages::prepare(stretchStart(at), stretch);
    }
    made_[at] = true;
    return new (slot(at)) HardLinkLedger();
  }

 private:
  struct Release {
    void operator()(void* block) const { Platform::LargePages::releaseBlock(block); }
  };
  static constexpr std::size_t stretch = std::size_t{64} << 10;
  static constexpr std::size_t stretches = Platform::LargePages::blockSize / stretch;
  // Slots never straddle a stretch: a stretch is made resident whole, once.
  static constexpr std::size_t slotsPerStretch = stretch / sizeof(HardLinkLedger);
  static constexpr std::size_t slotsPerBlock = slotsPerStretch * stretches;
  static_assert(alignof(HardLinkLedger) <= 64 && slotsPerStretch > 0);

  // The stretch of slot `at`, counted across the blocks.
  static std::size_t stretchOf(std::size_t at) { return at / slotsPerStretch; }
  char* stretchStart(std::size_t at) {
    return static_cast<char*>(blocks_[at / slotsPerBlock].get()) + stretchOf(at) % stretches * stretch;
  }
  HardLinkLedger* slot(std::size_t at) {
    return reinterpret_cast<HardLinkLedger*>(stretchStart(at) + at % slotsPerStretch * sizeof(HardLinkLedger));
  }

  std::size_t slots_;
  std::vector<std::unique_ptr<void, Release>> blocks_;  // fixed once made
  std::unique_ptr<bool[]> made_;  // one flag to a slot, so that slots made side by side do not race
  std::unique_ptr<std::atomic<bool>[]> prepared_;  // one flag to a stretch
};

ScanRun::ScanRun(std::vector<Root> roots, ScanOptions options, DiskScanner::ProgressCallback progress,
                 DiskScanner::CancellationTest isCancelled, bool measuring)
    : options_(std::move(options)),
      progress_(std::move(progress)),
      isCancelled_(std::move(isCancelled)),
      clock_(stallClock()),
      measuring_(measuring) {
  roots_.reserve(roots.size());
  for (Root& root : roots) roots_.emplace_back().root = std::move(root);
  // The room for many roots' ledgers is set out once, before the workers start; each
  // ledger in it is made by the worker that first needs it.
  if (roots_.size() > 1) ledgers_ = std::make_shared<LedgerBlock>(roots_.size());
}

HardLinkLedger& ScanRun::ledgerOf(std::size_t root) {
  std::shared_ptr<HardLinkLedger>& ledger = roots_[root].ledger;
  if (!ledger) {
    if (roots_.size() == 1) {
      ledger = std::make_shared<HardLinkLedger>();
    } else {
      ledger = std::shared_ptr<HardLinkLedger>(ledgers_, ledgers_->make(root));
    }
    ledger->setNodeThreshold(options_.fileNodeThreshold);
    // Which files have several names is noted for the live updates only.
    if (!options_.keptLive) ledger->leaveNamesUnnoted();
  }
  return *ledger;
}

void ScanRun::giveEveryRootALedger() {
  // Roots that met no linked file share one empty ledger, which keeps only the run's
  // listings: a run over thousands of new folders would otherwise make (and let go) as
  // many ledgers for nothing.
  std::shared_ptr<HardLinkLedger> empty;
  for (std::size_t at = 0; at < roots_.size(); ++at) {
    Platform::MutexLock hold(linkLockOf(at));
    if (roots_[at].ledger) continue;
    if (!empty) {
      ledgerOf(at);
      empty = roots_[at].ledger;
    }
    roots_[at].ledger = empty;
  }
}

FileNode::Ptr ScanRun::makeTop(std::size_t root) {
  RootState& state = roots_[root];
  const std::string& path = state.root.path;
  const std::string name = measuring_ ? Platform::PathText::lastPathComponent(path) : path == "/" ? "" : path;
  // A scan's own top comes from the heap too, as it did when the caller's thread made it.
  FileNode::Ptr top = std::make_shared<FileNode>(name, true);
  state.node = top.get();
  return top;
}

bool ScanRun::cancelled() {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  if (!isCancelled_ || !isCancelled_()) return false;
  cancelled_.store(true, std::memory_order_release);
  return true;
}

std::optional<ScanRun::RootFailure> ScanRun::failedRoot(std::size_t root) {
  Platform::MutexLock hold(statsLock_);
  return roots_.at(root).failure;
}

void ScanRun::queueRoots() {
  if (std::exchange(queued_, true)) return;
  // Unchecked roots are mostly the new entries of one folder: a folder that lists several
  // is opened once and each is opened through it, rather than walked to from "/".
  std::vector<std::shared_ptr<const OpenFolder>> parents(roots_.size());
  {
    const auto folderOf = [this](std::size_t at) -> std::optional<std::string_view> {
      const std::string& path = roots_[at].root.path;
      const std::size_t slash = path.rfind('/');
      if (!roots_[at].root.unchecked || slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
      return std::string_view(path.data(), slash == 0 ? 1 : slash);
    };
    std::unordered_map<std::string_view, std::size_t> listing;  // roots each folder lists
    for (std::size_t at = 0; at < roots_.size(); ++at) {
      if (const auto folder = folderOf(at)) ++listing[*folder];
    }
    std::unordered_map<std::string_view, std::shared_ptr<const OpenFolder>> opened;
    for (std::size_t at = 0; at < roots_.size(); ++at) {
      const auto folder = folderOf(at);
      if (!folder || listing[*folder] < 2) continue;
      auto [found, added] = opened.try_emplace(*folder);
      if (added) found->second = openForRoots(std::string(*folder));
      parents[at] = found->second;
    }
  }
  {
    // Pushed last first, so that the workers read the roots in their order. Their nodes
    // are made by the workers that take them, side by side: a run over thousands of new
    // folders would otherwise make them all here first.
    tops_.resize(roots_.size());
    Platform::MutexLock hold(workLock_);
    for (std::size_t at = roots_.size(); at-- > 0;) {
      pending_.push_back({roots_[at].root.path, nullptr, std::move(parents[at]), static_cast<std::uint32_t>(at)});
    }
  }
}

void ScanRun::readOne() {
  queueRoots();
  workerLoop(true);
}

std::vector<ScanResult> ScanRun::execute() {
  const Platform::Date start = Platform::wallNow();
  queueRoots();
  bool waiting = false;
  {
    Platform::MutexLock hold(workLock_);
    waiting = !pending_.empty();
  }
  std::int64_t running = 0;
  std::int64_t number = 0;
  for (; waiting && number < options_.workerCount; ++number)
    if (startWorker(number)) ++running;
  while (running > 0) {
    if (finished_.try_acquire_for(std::chrono::seconds(1))) {
      --running;
      continue;
    }
    const auto [released, replacements] = releaseStalled();
    running -= released;
    for (std::int64_t i = 0; i < replacements; ++i, ++number)
      if (startWorker(number)) ++running;
  }
  closeUnread();
  // A cancelled run leaves roots no worker took.
  for (std::size_t at = 0; at < roots_.size(); ++at) {
    if (!tops_[at]) tops_[at] = makeTop(at);
  }
  std::vector<FileNode::Ptr> tops = std::move(tops_);
  giveEveryRootALedger();
  keepListings();

  std::vector<ScanResult> results(roots_.size());
  if (options_.keptForDuplicates && !measuring_ && !results.empty()) {
    Platform::MutexLock hold(listedLock_);
    results.front().scannedFiles = std::make_shared<ScannedFiles>(ScannedFiles{std::move(scannedBatches_)});
  }
  const Platform::Date end = Platform::wallNow();
  {
    Platform::MutexLock hold(treeLock_);
    for (std::size_t at = 0; at < roots_.size(); ++at) results[at].bytes = tops[at]->totalBytes();
  }
  for (std::size_t at = 0; at < roots_.size(); ++at) {
    Platform::MutexLock hold(linkLockOf(at));
    results[at].links = roots_[at].ledger;
  }
  Platform::MutexLock hold(statsLock_);
  for (std::size_t at = 0; at < roots_.size(); ++at) {
    ScanResult& result = results[at];
    result.root = std::move(tops[at]);
    result.duration = end - start;
    result.directories = directoryCount_;
    result.files = fileCount_;
    result.hardLinkBytesSkipped = hardLinkBytesSkipped_;
    result.hardLinksSkipped = hardLinksSkipped_;
    result.unreadableDirectories = unreadableDirectories_;
    result.stalledPaths = std::move(roots_[at].stalledPaths);
    result.cloudOnlyDirectories = cloudOnlyDirectories_;
    result.unreadableEntries = unreadableEntries_;
  }
  return results;
}

bool ScanRun::startWorker(std::int64_t number) {
  // The thread keeps the run alive: a worker that was given up may outlive the scan.
  return Platform::startDetachedThread(DiskScanner::workerThreadName + std::to_string(number),
                                       DiskScanner::workerStackSize, [run = shared_from_this()] {
                                         Platform::Dataless::setDownloadsDeclined(true);
                                         if (run->workerLoop()) run->finished_.release();
                                       });
}

std::optional<ScanRun::PendingDirectory> ScanRun::takeWork() {
  Platform::MutexLock hold(workLock_);
  for (;;) {
    if (cancelled()) pending_.clear();
    if (!pending_.empty()) {
      PendingDirectory next = std::move(pending_.back());
      pending_.pop_back();
      ++activeWorkers_;
      return next;
    }
    if (activeWorkers_ == 0) {
      workCondition_.notifyAll();
      return std::nullopt;
    }
    workCondition_.wait(workLock_);  // gives the lock up while it waits
  }
}

// False when the worker's folder was given up: the worker then ends without signalling.
bool ScanRun::workerLoop(bool one) {
  DirectoryOutcome outcome;
  ListedBatch batch;
  ScannedFiles::Batch scanned;
  const auto ticket = std::make_shared<Ticket>();
  while (std::optional<PendingDirectory> job = takeWork()) {
    outcome.reset();
    if (!job->node) {
      // A root: its node exists before anyone else can see its folder.
      job->node = makeTop(job->root);
      tops_[job->root] = job->node;
    }
    // Kept out of the ticket, which the supervisor may read while the worker reads.
    std::shared_ptr<const OpenFolder> parent = std::move(job->parent);
    ticket->job = std::move(*job);
    {
      Platform::MutexLock hold(ticketLock_);
      ticket->lastActivity = clock_();
      reading_.push_back(ticket);
    }
    scanDirectory(ticket->job, std::move(parent), *ticket, outcome);
    if (options_.afterReading) options_.afterReading(ticket->job.path);
    {
      Platform::MutexLock hold(ticketLock_);
      if (ticket->released) {
        --stuckWorkers_;
        return false;
      }
      reading_.erase(std::find(reading_.begin(), reading_.end(), ticket));
    }
    if (outcome.rootFailure) {
      Platform::MutexLock hold(statsLock_);
      roots_[ticket->job.root].failure = outcome.rootFailure;
    }
    settleLinks(outcome, ticket->job);
    commit(ticket->job.node, outcome);
    // Before its subfolders are handed out: until then no other thread changes the folder.
    if (options_.keptLive) noteListing(ticket->job, outcome, batch);
    if (!outcome.scanned.empty()) keepScanned(ticket->job, outcome, scanned);
    Platform::MutexLock hold(workLock_);
    for (PendingDirectory& subfolder : outcome.subdirectories) pending_.push_back(std::move(subfolder));
    --activeWorkers_;
    // Waiting workers have something to do only when there is new work or none is left.
    if (!outcome.subdirectories.empty() || activeWorkers_ == 0) workCondition_.notifyAll();
    if (one) break;
  }
  if (!batch.runs.empty()) {
    Platform::MutexLock hold(listedLock_);
    listedBatches_.push_back(std::move(batch));
  }
  if (!scanned.folders.empty()) {
    Platform::MutexLock hold(listedLock_);
    scannedBatches_.push_back(std::move(scanned));
  }
  return true;
}

void ScanRun::keepScanned(const PendingDirectory& folder, DirectoryOutcome& outcome, ScannedFiles::Batch& batch) {
  batch.folders.push_back({reinterpret_cast<std::uint64_t>(folder.node.get()), batch.files.size(), outcome.scanned.size()});
  batch.files.insert(batch.files.end(), outcome.scanned.begin(), outcome.scanned.end());
}

void ScanRun::noteListing(const PendingDirectory& folder, const DirectoryOutcome& outcome, ListedBatch& batch) {
  if (!outcome.listedInFull || outcome.unreadable || outcome.onlyInTheCloud || outcome.listing.contentsUnknown) return;
  // Its children are final: the mark is worked out here, on the worker, not at the end.
  ListedBatch::Run run{folder.node.get(), ListedIDs::childrenMark(*folder.node), outcome.listedDevice,
                       batch.words.size(), 0, 0};
  // Repeated names may have given their nodes up: they are names without a node now.
  std::unordered_set<const FileNode*> gaveUp;
  for (const TreeTotals::Repeat& repeat : outcome.repeats) {
    if (repeat.node && repeat.node->parent() != folder.node) gaveUp.insert(repeat.node.get());
  }
  // The children are the listing's nodes in its order, but for those given up.
  // The file nodes' inodes and places wait here, kept by the thread, until the names
  // without a node are in.
  thread_local std::vector<std::uint64_t> fileInodes;
  thread_local std::vector<std::uint32_t> places;
  fileInodes.clear();
  places.clear();
  const FileNode::Children& children = folder.node->children();
  std::size_t next = 0;
  for (const auto& [inode, node] : outcome.listed) {
    if (node && !gaveUp.contains(node)) {
      while (next < children.size() && children[next].get() != node) ++next;
      if (next == children.size()) {  // not as listed: nothing is kept
        batch.words.resize(run.start);
        return;
      }
      fileInodes.push_back(inode);
      places.push_back(static_cast<std::uint32_t>(next++));
    } else {
      batch.words.push_back(inode);
    }
  }
  run.folded = batch.words.size() - run.start;
  run.files = fileInodes.size();
  batch.words.insert(batch.words.end(), fileInodes.begin(), fileInodes.end());
  for (std::size_t at = 0; at < places.size(); ++at) ListedIDs::addPlace(batch.words, at, places[at]);
  batch.runs.push_back(run);
}

void ScanRun::keepListings() {
  std::vector<ListedBatch> batches;
  {
    Platform::MutexLock hold(listedLock_);
    batches = std::move(listedBatches_);
  }
  std::size_t folders = 0, words = 0;
  for (const ListedBatch& batch : batches) {
    for (const ListedBatch::Run& run : batch.runs) {
      ++folders;
      words += ListedIDs::words(run.folded, run.files);
    }
  }
  if (folders == 0) return;
  // One place for every root's records: a run over thousands of new folders would
  // otherwise make as many, and each is taken in with its own root anyway.
  const std::shared_ptr<ListedIDs> listed = roots_.size() == 1 ? nullptr : std::make_shared<ListedIDs>();
  for (std::size_t at = 0; listed && at < roots_.size(); ++at) {
    Platform::MutexLock hold(linkLockOf(at));
    roots_[at].ledger->shareListed(listed);
  }
  // Once the workers are done the records are this thread's alone; the first root's
  // lock covers a single root's own.
  Platform::MutexLock hold(linkLockOf(0));
  ListedIDs& kept = listed ? *listed : roots_.front().ledger->listed();
  kept.reserve(folders, words);
  for (ListedBatch& batch : batches) {
    for (const ListedBatch::Run& run : batch.runs) {
      kept.keep(*run.folder, run.children, run.device,
                std::span(batch.words).subspan(run.start, ListedIDs::words(run.folded, run.files)), run.folded,
                run.files);
    }
    batch = {};  // given back as soon as it is copied
  }
}

void ScanRun::commit(const FileNode::Ptr& node, DirectoryOutcome& outcome) {
  // The node's list is made before the tree lock is taken: its allocation (and the
  // page faults of a growing heap) would otherwise hold every other worker's commit up.
  outcome.listing.children.assign(std::make_move_iterator(outcome.childNodes.begin()),
                                  std::make_move_iterator(outcome.childNodes.end()));
  outcome.childNodes.clear();
  {
    Platform::MutexLock hold(treeLock_);
    TreeTotals::fill(*node, outcome.listing, outcome.repeats, options_.fileNodeThreshold == 0);
    const std::size_t subfolders = outcome.subdirectories.size();
    node->setPendingChildren(static_cast<std::int32_t>(std::min<std::size_t>(subfolders, INT32_MAX)));
    if (subfolders == 0) TreeTotals::finishUpwards(node);
  }
  mergeStatistics(outcome);
}

void ScanRun::DirectoryOutcome::reset() {
  subdirectories.clear();
  childNodes.clear();
  listing.children.clear();
  listing.fileBytes = listing.smallBytes = listing.smallCount = 0;
  listing.smallIDs = 0;
  listing.contentsUnknown = false;
  linked.clear();
  repeats.clear();
  listed.clear();
  scanned.clear();
  listedDevice = 0;
  listedInFull = true;
  files = hardLinksSkipped = hardLinkBytesSkipped = unreadableEntries = 0;
  unreadable = onlyInTheCloud = false;
  rootFailure.reset();
}

void ScanRun::commitUnread(const FileNode::Ptr& node) {
  DirectoryOutcome unread;
  unread.listing.contentsUnknown = true;
  commit(node, unread);
}

void ScanRun::mergeStatistics(const DirectoryOutcome& outcome) {
  ScanProgress report;
  {
    Platform::MutexLock hold(statsLock_);
    ++directoryCount_;
    fileCount_ += outcome.files;
    byteCount_ += outcome.listing.fileBytes - outcome.hardLinkBytesSkipped;
    hardLinksSkipped_ += outcome.hardLinksSkipped;
    hardLinkBytesSkipped_ += outcome.hardLinkBytesSkipped;
    unreadableEntries_ += outcome.unreadableEntries;
    if (outcome.unreadable) ++unreadableDirectories_;
    if (outcome.onlyInTheCloud) ++cloudOnlyDirectories_;
    if (!progress_) return;
    const double now = Platform::wallNow().secondsSinceReferenceDate;
    if (now - lastProgressReport_ < options_.progressInterval) return;
    lastProgressReport_ = now;
    report = {directoryCount_, fileCount_, byteCount_};
  }
  progress_(report);
}

void ScanRun::recordStalled(const PendingDirectory& folder) {
  Platform::MutexLock hold(statsLock_);
  roots_[folder.root].stalledPaths.push_back(folder.path);
}

std::pair<std::int64_t, std::int64_t> ScanRun::releaseStalled() {
  const double now = clock_();
  const bool stopping = cancelled();
  std::vector<std::shared_ptr<Ticket>> selected;
  std::int64_t room = 0;
  {
    Platform::MutexLock hold(ticketLock_);
    for (const auto& ticket : reading_) {
      if (stopping || now - ticket->lastActivity >= options_.stallTimeout) {
        ticket->released = true;
        selected.push_back(ticket);
      }
    }
    if (selected.empty()) return {0, 0};
    std::erase_if(reading_, [](const auto& ticket) { return ticket->released; });
    const std::int64_t cap = std::max<std::int64_t>(4, 2 * options_.workerCount);
    room = cap - stuckWorkers_;
    stuckWorkers_ += static_cast<std::int64_t>(selected.size());
  }
  for (const auto& ticket : selected) {
    if (!stopping) recordStalled(ticket->job);
    commitUnread(ticket->job.node);
    Platform::MutexLock hold(workLock_);
    --activeWorkers_;
    workCondition_.notifyAll();
  }
  const auto released = static_cast<std::int64_t>(selected.size());
  return {released, stopping ? 0 : std::max<std::int64_t>(0, std::min(released, room))};
}

void ScanRun::closeUnread() {
  std::vector<PendingDirectory> left;
  {
    Platform::MutexLock hold(workLock_);
    left.swap(pending_);
  }
  if (left.empty()) return;
  const bool stopping = cancelled();
  for (PendingDirectory& folder : left) {
    if (!folder.node) folder.node = tops_[folder.root] = makeTop(folder.root);
    if (!stopping) recordStalled(folder);
    commitUnread(folder.node);
  }
}

}  // namespace DiskScanKit
