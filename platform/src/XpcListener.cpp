#include "platform/XpcListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "XpcMessageBudget.h"
#include "XpcWire.h"
#include "platform/Mutex.h"
#include "platform/PathText.h"
#include "platform/RandomBytes.h"
#include "platform/System.h"
#include "platform/Thread.h"

namespace Platform::Xpc {

struct Listener::Shared {
  Mutex mutex;
  ConditionVariable ended;
  std::set<int> open KELVRA_GUARDED_BY(mutex);  // sockets of connections being served
  std::map<uid_t, int> perUser KELVRA_GUARDED_BY(mutex);  // how many of `open` each user holds
  bool stopping KELVRA_GUARDED_BY(mutex) = false;
  MessageBudget budget;  // locks for itself

  // Forgets an ended connection and closes its socket (under the lock, so that the
  // listener's end never shuts down a number that another descriptor has taken over).
  void release(FileDescriptor fd, uid_t user) {
    MutexLock lock(mutex);
    open.erase(fd.get());
    if (--perUser[user] == 0) perUser.erase(user);
    fd.reset();
    ended.notifyAll();
  }
};

namespace {

constexpr int inheritedFirstDescriptor = 3;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// True when a process still accepts connections at `path`.
bool someoneServes(const std::string& path) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return false;
  const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The socket a service manager passed, or one that holds nothing.
FileDescriptor inheritedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::atol(pid) != static_cast<long>(::getpid()) || std::atoi(fds) < 1) return {};
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return FileDescriptor(inheritedFirstDescriptor);
}

// True when the call frame `body` begins with `token`; takes as long whatever the bytes.
bool carriesToken(std::string_view body, std::string_view token) {
  if (body.size() < token.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < token.size(); ++i) differ |= static_cast<unsigned char>(body[i] ^ token[i]);
  return differ == 0;
}

}  // namespace

void Connection::setCodeSigningRequirement(std::optional<CodeSigning::Requirement> requirement) {
  requirement_ = std::move(requirement);
}
void Connection::setExportedInterface(Interface interface) { interface_ = std::move(interface); }
void Connection::setExportedObject(Exported exported) { exported_ = std::move(exported); }
void Connection::setInvalidationHandler(std::function<void()> handler) { invalidated_ = std::move(handler); }

void Connection::serve() {
  const bool admitted = !requirement_ || (*requirement_ && CodeSigning::processSatisfies(pidfd_.get(), **requirement_));
  if (admitted && exported_) serveCalls();
  if (invalidated_) invalidated_();
}

void Connection::serveCalls() {
  // The token is made only now, after every check, so no byte written before the check
  // can carry it: a request written by one program that then runs the application's code
  // is never served.
  const std::string token = randomBytes(tokenSize);
  if (token.empty() || !Wire::writeAll(borrowedSocket_, encodeReady(token))) return;
  for (;;) {
    // Each message's memory goes back to the listener's budget when it is answered.
    MessageCharge charge(budget_, user_);
    // Only the process that passed the check speaks on this connection: not a child that
    // kept the socket, nor a later process that took over its pid.
    const Wire::ReadRules rules{-1, messagePatience_, pid_, &charge};
    Wire::Frame body;
    if (Wire::readFrame(borrowedSocket_, body, rules) != Wire::Read::frame) return;
    if (CodeSigning::processIdOf(pidfd_.get()) != pid_ || !carriesToken(body.view(), token)) return;
    const PropertyList::Allowance draw = [&charge](std::uint64_t bytes) { return charge.take(bytes); };
    const auto message = decodeCall(body.view().substr(tokenSize), draw);
    if (!message || !interface_.admitsCall(*message)) return;
    const auto reply = exported_(*message, draw);
    if (!reply || !interface_.admitsReply(message->selector, *reply)) return;
    const std::string framed = encodeReply(*reply);
    if (framed.empty() || !Wire::writeAll(borrowedSocket_, framed)) return;
  }
}

Listener::Listener(FileDescriptor fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), shared_(std::make_shared<Shared>()) {}

Result<std::unique_ptr<Listener>> Listener::forService(std::string_view service) {
  if (FileDescriptor inherited = inheritedSocket(); inherited.valid()) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(inherited.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
      return Failure{ENOTSOCK, "The inherited descriptor is not a listening socket"};
    ::fcntl(inherited.get(), F_SETFD, FD_CLOEXEC);
    const int on = 1;
    ::setsockopt(inherited.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return std::unique_ptr<Listener>(new Listener(std::move(inherited), ""));
  }

  const std::string path = socketPath(service);
  const std::string folder = PathText::deletingLastPathComponent(path);
  if (::mkdir(folder.c_str(), 0755) == 0) {
    ::chmod(folder.c_str(), 0755);  // every account's client must reach the socket, whatever the umask
  } else if (errno != EEXIST) {
    return Failure{errno, "Creating " + folder};
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Failure{errno, "Reading " + folder};
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return Failure{EPERM, folder + " is not a folder of root's that no one else may write"};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Failure{EEXIST, path + " is there and is not a socket"};
    if (someoneServes(path)) return Failure{EADDRINUSE, "Another process serves " + path};
    if (::unlink(path.c_str()) != 0) return Failure{errno, "Removing the stale " + path};
  }

  sockaddr_un address;
  if (!fillAddress(path, address)) return Failure{ENAMETOOLONG, path};
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Failure{errno, "socket"};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Failure{errno, "Binding " + path};
  // Every chunk a client sends carries its sender's credentials (accepted sockets inherit it).
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // Anyone may knock: who is served is decided per connection.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0) {
    const Failure failed{errno, "Listening on " + path};
    ::unlink(path.c_str());
    return failed;
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fd), path));
}

void Listener::setConnectionCodeSigningRequirement(std::optional<CodeSigning::Requirement> requirement) {
  requirement_ = std::move(requirement);
}

void Listener::setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

void Listener::resume() {
  shared_->budget.setLimits(limits_.messageBytes, limits_.messageBytesPerUser);
  acceptor_ = std::make_unique<std::thread>([this] { acceptLoop(); });
}

void Listener::acceptLoop() {
  for (;;) {
    FileDescriptor fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      {
        MutexLock lock(shared_->mutex);
        if (shared_->stopping) return;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(10000);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    const auto credentials = CodeSigning::peerCredentials(fd.get());
    if (!credentials) continue;
    const pid_t pid = credentials->pid;
    const uid_t user = credentials->effectiveUser;
    {
      MutexLock lock(shared_->mutex);
      if (shared_->stopping) return;
      if (static_cast<int>(shared_->open.size()) >= limits_.connections ||
          shared_->perUser[user] >= limits_.connectionsPerUser)
        continue;
      shared_->open.insert(fd.get());
      ++shared_->perUser[user];
    }
    // The socket passes to the connection's thread; it stays here only when no thread starts.
    auto owned = std::make_shared<FileDescriptor>(std::move(fd));
    const bool started = startDetachedThread(
        "xpc.connection", systemStackSize,
        [shared = shared_, requirement = requirement_, delegate = delegate_, refused = refused_, owned, pid, user,
         patience = limits_.messagePatience] {
          FileDescriptor socket = std::move(*owned);
          auto pidfd = CodeSigning::peerProcess(socket.get());
          // The requirement is enforced before the delegate hears of the caller, and only
          // a caller in our own namespaces can be the sole writer its credentials name.
          if (pidfd && CodeSigning::processIdOf(pidfd->get()) == pid && requirement &&
              CodeSigning::processSatisfies(pidfd->get(), *requirement) &&
              CodeSigning::sharesNamespaces(pidfd->get())) {
            Connection connection(socket.get(), std::move(pidfd).value(), pid, user, patience, shared->budget);
            if (delegate && delegate(connection) && connection.resumed_) connection.serve();
          } else if (refused) {
            refused(user);
          }
          shared->release(std::move(socket), user);
        });
    // No thread for it (a task limit): this caller is refused, the others still served.
    if (!started) shared_->release(std::move(*owned), user);
  }
}

Listener::~Listener() {
  {
    MutexLock lock(shared_->mutex);
    shared_->stopping = true;
  }
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes accept4
  if (acceptor_) acceptor_->join();
  fd_.reset();
  MutexLock lock(shared_->mutex);
  for (int fd : shared_->open) ::shutdown(fd, SHUT_RDWR);
  while (!shared_->open.empty()) shared_->ended.wait(shared_->mutex);
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace Platform::Xpc
