#pragma once
// The one process-wide readers-writer discipline over file trees. Reads of a tree that
// other threads can see run inside a walk, changes inside an edit; an edit on any tree
// excludes the walks of every tree. Walks and edits are both re-entrant per thread: a
// nested walk or a walk inside an edit takes nothing, an edit inside an edit runs at
// once. Edits are preferred: while one waits, no thread begins an outermost walk.
//
// An edit inside a walk is not an atomic upgrade: the thread gives its read slot up,
// waits its turn as a writer, and afterwards waits behind every waiting edit before its
// walk goes on; it must take the tree as it finds it then.
//
// Long walks call TreeTurns::step() once per node so that waiting edits get a turn
// every 4,096 nodes. A walker that never steps holds its slot until its walk ends.
// A walk must not wait on another thread that needs a walk or an edit.
#include <cstdint>
#include <utility>

namespace DiskScanKit {

class TreeAccess {
 public:
  /// The one instance, made on first use; it lives as long as the process.
  static TreeAccess& shared();

  /// Runs `body` as a reader of every tree and returns its value; an exception from
  /// `body` passes through after the walk has ended.
  template <class Body>
  decltype(auto) walk(Body&& body) {
    WalkScope scope(*this);
    return std::forward<Body>(body)();
  }

  /// Runs `body` while no other thread walks or edits and returns its value; an
  /// exception from `body` passes through after the edit has ended (and, inside a walk,
  /// after the read slot has been taken back).
  template <class Body>
  decltype(auto) edit(Body&& body) {
    EditScope scope(*this);
    return std::forward<Body>(body)();
  }

  /// The entry of a walk, for walkers that keep a walk open across their own loop. Every
  /// beginWalk() is ended by exactly one endWalk() on the same thread.
  void beginWalk();
  /// Ends the innermost walk of this thread; the read slot goes back with the outermost.
  /// Called without a walk open on this thread it does nothing.
  void endWalk();

  /// This thread's nesting depths (0 when idle).
  static std::int64_t walkDepth();
  static std::int64_t editDepth();

  /// The shared counters at one moment, for tests and diagnostics.
  struct Counters {
    std::int64_t readers = 0;         ///< threads holding a read slot
    bool writing = false;             ///< an edit holds the trees
    std::int64_t writersWaiting = 0;  ///< threads waiting to begin an edit
    std::int64_t readersWaiting = 0;  ///< threads waiting behind edits to begin or resume a walk
  };
  Counters counters() const;

  TreeAccess(const TreeAccess&) = delete;
  TreeAccess& operator=(const TreeAccess&) = delete;

 private:
  friend class TreeTurns;
  TreeAccess() = default;

  // What an outermost edit must undo when it ends.
  struct EditToken {
    bool outermost = false;
    bool wasWalking = false;
  };
  EditToken beginEdit();
  void endEdit(EditToken token);
  // Gives the read slot up to waiting edits and takes it back after them; false when
  // none waited (or this thread holds no slot), so that no edit can have run.
  bool yieldToEdits();

  class WalkScope {
   public:
    explicit WalkScope(TreeAccess& access) : access_(access) { access_.beginWalk(); }
    ~WalkScope() { access_.endWalk(); }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

   private:
    TreeAccess& access_;
  };

  class EditScope {
   public:
    explicit EditScope(TreeAccess& access) : access_(access), token_(access.beginEdit()) {}
    ~EditScope() { access_.endEdit(token_); }
    EditScope(const EditScope&) = delete;
    EditScope& operator=(const EditScope&) = delete;

   private:
    TreeAccess& access_;
    EditToken token_;
  };
};

/// The step counter of one walk, owned by the walker (not shared between threads).
class TreeTurns {
 public:
  /// Steps between two turns.
  static constexpr std::int64_t stepsPerTurn = 4096;

  /// One node visited. Every 4,096th step gives waiting edits a turn when this thread
  /// holds a read slot; otherwise it touches no lock. Never blocks outside a walk or
  /// inside an edit. True when it gave way: edits may have changed the tree, so a walker
  /// that keeps a list of the tree's, or what it read there, reads it again.
  bool step() {
    if ((++steps_ & (stepsPerTurn - 1)) != 0) return false;
    return TreeAccess::shared().yieldToEdits();
  }

 private:
  std::int64_t steps_ = 0;
};

}  // namespace DiskScanKit
