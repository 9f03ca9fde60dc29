// The control channel on a Unix stream socket. One request per connection, served on the
// server's thread: the header first (fixed size), then exactly the sizes it announced, all
// within one time limit per request, so a peer that sends too little, too slowly or too much
// costs the server at most that limit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "platform/control_socket.h"

namespace fpsensor::platform {
namespace {

// Both magics travel in the host's own byte order, which works because a Unix socket joins
// processes of one machine. On a little-endian host the bytes on the wire read F, P, S, C. The two
// values differ, so neither side can take a request for an answer.
constexpr std::uint32_t kRequestMagic = 0x43535046;  // "FPSC"
constexpr std::uint32_t kAnswerMagic = 0x41535046;   // "FPSA"

// Sent as raw memory: five 32-bit fields, 20 bytes without padding. A changed field or order
// breaks every peer built with the old layout.
struct RequestHeader {
  std::uint32_t magic;
  std::uint32_t code;
  std::uint32_t inputSize;
  std::uint32_t outputSize;
  std::uint32_t outputIn;  // 1: the output buffer's bytes follow the input
};
struct AnswerHeader {
  std::uint32_t magic;
  std::uint32_t error;
  std::uint32_t returned;
};

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor; -1 means it owns none. Reset closes the old descriptor before it
// takes the new one.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Never negative, because poll takes a negative timeout as waiting forever. Once the deadline has
// passed, poll gets 0 and only looks at what is ready now.
int LeftMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Moves exactly n bytes in (recv) or out (send) by the deadline; errno says why not.
bool Transfer(int fd, std::uint8_t* p, std::size_t n, bool out, Clock::time_point deadline) {
  while (n != 0) {
    pollfd ready{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
    const int polled = ::poll(&ready, 1, LeftMs(deadline));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      // A poll that times out leaves errno alone, so the reason is set here for callers that
      // report it.
      errno = polled == 0 ? ETIMEDOUT : errno;
      return false;
    }
    // MSG_DONTWAIT keeps the call from blocking outside poll if the readiness turns out to be
    // gone; EAGAIN then leads back to poll. MSG_NOSIGNAL turns a write to a closed peer into EPIPE
    // instead of a SIGPIPE that would end the process.
    const ssize_t moved =
        out ? ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recv(fd, p, n, MSG_DONTWAIT);
    if (moved < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (moved <= 0) {
      // recv reports a closed peer as 0 and sets no errno. SendControlRequest relies on ECONNRESET
      // to recognise a server that hung up.
      errno = moved == 0 ? ECONNRESET : errno;  // a peer that closed
      return false;
    }
    // A stream may deliver in pieces: a 20-byte header can come as 8 bytes and then 12, so the
    // loop goes on with the rest.
    p += moved;
    n -= static_cast<std::size_t>(moved);
  }
  return true;
}

bool ReadFull(int fd, void* buffer, std::size_t n, Clock::time_point deadline) {
  return Transfer(fd, static_cast<std::uint8_t*>(buffer), n, false, deadline);
}

bool WriteFull(int fd, const void* buffer, std::size_t n, Clock::time_point deadline) {
  // send only reads the bytes.
  return Transfer(fd, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)), n, true,
                  deadline);
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The comparison leaves room for the terminator: with a sun_path of 108 bytes, a path of 107
  // fits and one of 108 does not.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to the socket at path; -1 with errno set when nothing listens there.
int Connect(const std::string& path) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, and the caller needs the reason connect gave.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Start runs on the creating thread and sets up the socket, the pipe and the file's identity
// before the server's thread exists. That thread then reads them without a lock, which holds
// because nothing changes them until the destructor has joined it.
class PosixControlServer final : public ControlServer {
 public:
  PosixControlServer(std::string path, ControlLimits limits, ControlHandler& handler)
      : path_(std::move(path)), limits_(limits), handler_(handler) {}

  ~PosixControlServer() override {
    if (thread_.joinable()) {
      const char stop = 1;
      // The thread waits on the pipe and the socket only: it leaves at once, or after the
      // request it serves, which its time limit bounds.
      while (::write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    struct stat now {};
    // A Start that failed has reset listen_, so a server that never ran removes nothing here.
    if (listen_.get() >= 0 && ::lstat(path_.c_str(), &now) == 0 && now.st_ino == inode_ &&
        now.st_dev == device_) {
      ::unlink(path_.c_str());  // ours still: a later server's is left alone
    }
    for (int fd : stop_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  PosixControlServer(const PosixControlServer&) = delete;
  PosixControlServer& operator=(const PosixControlServer&) = delete;

  const std::string& Path() const override { return path_; }

  bool Start(std::string* error) {
    sockaddr_un address{};
    if (!MakeAddress(path_, &address)) {
      *error = "socket path too long (at most " + std::to_string(sizeof address.sun_path - 1) +
               " bytes): " + path_;
      return false;
    }
    if (!ClearStale(error)) {
      return false;
    }
    listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listen_.get() < 0) {
      *error = std::string("cannot make a socket: ") + std::strerror(errno);
      return false;
    }
    if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      *error = "cannot bind " + path_ + ": " + std::strerror(errno);
      listen_.Reset();
      return false;
    }
    struct stat bound {};
    // The order matters: nobody can connect before listen, so the file is already limited to its
    // owner when the first connection becomes possible. The lstat records which file this server
    // made, for the destructor's comparison.
    if (::chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(path_.c_str(), &bound) != 0 ||
        ::listen(listen_.get(), 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
      ::unlink(path_.c_str());
      listen_.Reset();
      return false;
    }
    inode_ = bound.st_ino;
    device_ = bound.st_dev;
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error& e) {
      *error = std::string("cannot start the socket's thread: ") + e.what();
      ::unlink(path_.c_str());
      listen_.Reset();
      return false;
    }
    return true;
  }

 private:
  // A socket of this user that nothing listens on any more is a leftover of a host that died:
  // replaced. Anything else at the path stays.
  bool ClearStale(std::string* error) {
    struct stat there {};
    // lstat does not follow a symbolic link, so a link at the path fails the socket test below and
    // is left in place.
    if (::lstat(path_.c_str(), &there) != 0) {
      if (errno == ENOENT) {
        return true;
      }
      *error = "cannot look at " + path_ + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISSOCK(there.st_mode) || there.st_uid != ::geteuid()) {
      *error = path_ + " exists and is not a socket of this user";
      return false;
    }
    // A successful connection proves that a server is alive. It is closed without a header, which
    // a server like this one treats as an incomplete request and drops.
    const int fd = Connect(path_);
    if (fd >= 0) {
      ::close(fd);
      *error = "another process listens on " + path_;
      return false;
    }
    if (::unlink(path_.c_str()) != 0) {
      *error = "cannot remove the stale socket " + path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void Serve() {
    for (;;) {
      pollfd ready[2] = {{listen_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // The stop pipe is looked at before the socket, so a shutdown goes ahead of connections
      // still waiting. The byte is never read, since the thread ends here.
      if (ready[1].revents != 0) {
        return;
      }
      if ((ready[0].revents & POLLIN) == 0) {
        continue;
      }
      Fd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() >= 0 && SameUser(peer.get())) {
        ServeOne(peer.get());
      }
    }
  }

  // The kernel supplies the peer's identity, so the peer cannot state it itself. Only an equal
  // effective user passes; even root is turned away unless the host runs as root.
  static bool SameUser(int fd) {
    ucred who{};
    socklen_t size = sizeof who;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) == 0 && size == sizeof who &&
           who.uid == ::geteuid();
  }

  void ServeOne(int fd) {
    // One deadline spans the whole exchange, so time the handler takes is lost to sending the
    // answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.requestMs);
    RequestHeader header{};
    // The announced sizes are checked before any memory is set aside for them.
    if (!ReadFull(fd, &header, sizeof header, deadline) || header.magic != kRequestMagic ||
        header.inputSize > limits_.maxInput || header.outputSize > limits_.maxOutput ||
        header.outputIn > 1) {
      return;  // closed without an answer
    }
    // assign zeroes the reused buffers, so a handler that reports more bytes than it wrote returns
    // zeros, not data from an earlier request.
    input_.assign(header.inputSize, 0);
    output_.assign(header.outputSize, 0);
    if (!ReadFull(fd, input_.data(), input_.size(), deadline) ||
        (header.outputIn == 1 && !ReadFull(fd, output_.data(), output_.size(), deadline))) {
      return;
    }
    std::uint32_t returned = 0;
    AnswerHeader answer{kAnswerMagic, 0, 0};
    answer.error = handler_.HandleControl(
        header.code, input_.empty() ? nullptr : input_.data(), header.inputSize,
        output_.empty() ? nullptr : output_.data(), header.outputSize, &returned);
    // With room for 64 bytes and a handler reporting 100, 64 are sent. This bounds the read from
    // output_, and the client rejects a count above the size it asked for.
    answer.returned = std::min(returned, header.outputSize);
    if (WriteFull(fd, &answer, sizeof answer, deadline)) {
      WriteFull(fd, output_.data(), answer.returned, deadline);
    }
  }

  std::string path_;
  ControlLimits limits_;
  ControlHandler& handler_;
  Fd listen_;
  // The destructor writes to [1] and Serve polls [0], which wakes a thread that otherwise waits
  // without a time limit.
  int stop_[2] = {-1, -1};
  ino_t inode_ = 0;
  dev_t device_ = 0;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  std::thread thread_;
};

}  // namespace

// The handler is kept by reference and called on the server's thread, one request at a time, so it
// must outlive the returned server.
std::unique_ptr<ControlServer> StartControlServer(const std::string& path, ControlLimits limits,
                                                  ControlHandler& handler, std::string* error) {
  auto server = std::make_unique<PosixControlServer>(path, limits, handler);
  if (!server->Start(error)) {
    return nullptr;
  }
  return server;
}

ControlAnswer SendControlRequest(const std::string& path, std::uint32_t code, const void* input,
                                 std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                                 bool outputIsInput, std::uint32_t timeoutMs) {
  ControlAnswer answer;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Fd fd(Connect(path));
  if (fd.get() < 0) {
    answer.systemError = errno;
    return answer;  // kNoServer
  }
  // A null buffer is announced as size 0, so the transfers below never touch the pointer.
  const RequestHeader header{kRequestMagic, code, input != nullptr ? inputSize : 0,
                             output != nullptr ? outputSize : 0,
                             outputIsInput && output != nullptr ? 1u : 0u};
  if (!WriteFull(fd.get(), &header, sizeof header, deadline) ||
      !WriteFull(fd.get(), input, header.inputSize, deadline) ||
      (header.outputIn == 1 && !WriteFull(fd.get(), output, header.outputSize, deadline))) {
    answer.status = ControlSendStatus::kRefused;
    answer.systemError = errno;
    return answer;
  }
  AnswerHeader got{};
  if (!ReadFull(fd.get(), &got, sizeof got, deadline)) {
    answer.systemError = errno;
    // ServeOne rejects a request by closing without an answer, which arrives here as ECONNRESET.
    // After other failures, such as a timeout, the handler may have run, since the request was
    // sent in full.
    answer.status =
        errno == ECONNRESET ? ControlSendStatus::kRefused : ControlSendStatus::kBrokenAnswer;
    return answer;
  }
  // The count is checked before the read, because the bytes go straight into the caller's buffer.
  if (got.magic != kAnswerMagic || got.returned > header.outputSize ||
      !ReadFull(fd.get(), output, got.returned, deadline)) {
    answer.systemError = errno;
    answer.status = ControlSendStatus::kBrokenAnswer;
    return answer;
  }
  answer.status = ControlSendStatus::kAnswered;
  answer.error = got.error;
  answer.returned = got.returned;
  return answer;
}

std::string RuntimeDirectory() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing of ours changes the environment
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir != nullptr && dir[0] == '/' ? std::string(dir) : std::string();
}

std::string ProcessName() {
  // The program's file name: a program that runs itself again through /proc/self/exe keeps it,
  // where its command name would become "exe".
  char target[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  std::string name;
  if (n > 0) {
    target[n] = '\0';
    name = target;
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // name.
    name = name.substr(name.find_last_of('/') + 1);
  } else {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, name);
  }
  // Only what is safe in a file name.
  std::string safe;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    // Works byte by byte: "my app" becomes "my_app", and a two-byte UTF-8 letter becomes two
    // underscores.
    safe += plain ? c : '_';
  }
  return safe.empty() ? std::string("host") : safe.substr(0, 32);
}

std::uint32_t ProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

// Lists sockets by name and type without connecting, so leftovers of dead hosts can be among them.
// A directory that cannot be opened gives an empty list.
std::vector<std::string> SocketsIn(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    std::string path = directory;
    path += '/';
    path += name;
    if (name.compare(0, prefix.size(), prefix) == 0 && ::lstat(path.c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode)) {
      found.push_back(path);
    }
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace fpsensor::platform
