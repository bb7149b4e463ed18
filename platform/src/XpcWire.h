#pragma once
// Framed reads and writes on a connected socket, shared by both ends of a connection.
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace Platform::Xpc {
class MessageCharge;
}

namespace Platform::Xpc::Wire {

/// `tooLarge`: over maximumMessageSize, or more than the reader's charge could take.
enum class Read { frame, closed, tooLarge, failed, timedOut, wrongSender };

/// How long a read may take and whom its bytes must come from.
struct ReadRules {
  /// Seconds for the whole frame, from the call; below 0 waits for good.
  double patience = -1;
  /// Seconds for the rest of a frame once its first byte arrived; below 0 none.
  double messagePatience = -1;
  /// When not 0, every byte must have been sent by this process: the socket must have
  /// SO_PASSCRED set, so that each chunk carries its sender's credentials.
  pid_t sender = 0;
  /// When set, the body's memory is taken from it as the body grows.
  MessageCharge* charge = nullptr;
};

/// The body of one frame, in memory mapped for it alone: a page of it is taken only once
/// bytes arrive there (and charged before they may), nothing is zero-filled or copied as
/// it grows, and every page goes back to the system with the frame, not to an allocator
/// that would keep it. Move-only.
class Frame {
 public:
  Frame() = default;
  ~Frame();
  Frame(Frame&& other) noexcept;
  Frame& operator=(Frame&& other) noexcept;

  /// The bytes read so far (all of them, once `readFrame` answered `frame`).
  std::string_view view() const { return {data_, size_}; }

 private:
  friend Read readFrame(int fd, Frame& body, const ReadRules& rules);
  bool map(size_t size);
  void unmap();
  char* data_ = nullptr;
  size_t mapped_ = 0;
  size_t size_ = 0;
};

/// Reads one length-prefixed body into `body`, taking memory for it from the rules'
/// charge as bytes arrive rather than for the announced length at once.
Read readFrame(int fd, Frame& body, const ReadRules& rules);
/// The same with `patience` for the whole frame.
Read readFrame(int fd, Frame& body, double patience);

/// Writes all of `bytes` (no SIGPIPE); false when the peer went or the write failed.
bool writeAll(int fd, std::string_view bytes);
/// The same, giving up when the peer has not taken them all by `deadline` (on
/// monotonicNow; below 0 none), so a peer that stopped reading cannot hold the writer.
bool writeAll(int fd, std::string_view bytes, double deadline);

}  // namespace Platform::Xpc::Wire
