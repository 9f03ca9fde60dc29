// The control socket between a host and fpsim: a request's round trip, the socket file's mode,
// what is at the path before the server starts, and peers that send too much, too little or
// nonsense, none of which keeps the server from serving the next.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/control_socket.h"

namespace fpsensor::platform {
namespace {

namespace fs = std::filesystem;

// Answers every request with its code as the error value and the input reversed as output.
class EchoHandler final : public ControlHandler {
 public:
  std::uint32_t HandleControl(std::uint32_t code, const std::uint8_t* input,
                              std::uint32_t inputSize, std::uint8_t* output,
                              std::uint32_t outputSize, std::uint32_t* returned) override {
    ++calls;
    lastOutputIn = outputSize != 0 && output != nullptr ? output[0] : 0;
    std::uint32_t n = 0;
    for (; n < inputSize && n < outputSize; ++n) {
      output[n] = input[inputSize - 1 - n];
    }
    *returned = n;
    return code;
  }
  std::atomic<int> calls{0};
  std::atomic<std::uint8_t> lastOutputIn{0};
};

class ControlSocketTest : public ::testing::Test {
 protected:
  ControlSocketTest() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("fpsensor-sock-" + std::to_string(random()));
    fs::create_directories(dir_);
    path_ = (dir_ / "host.sock").string();
  }
  ~ControlSocketTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::unique_ptr<ControlServer> Start() {
    std::string error;
    auto server = StartControlServer(path_, limits_, handler_, &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
  }
  // A raw connection that sends what the test says.
  int Raw() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Reads until the server closes; the bytes it sent.
  static std::size_t Drain(int fd) {
    std::size_t total = 0;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
  }
  ControlAnswer Echo(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output,
                     std::uint32_t code = 7) {
    return SendControlRequest(path_, code, input.data(), static_cast<std::uint32_t>(input.size()),
                              output.data(), static_cast<std::uint32_t>(output.size()), false,
                              2000);
  }

  fs::path dir_;
  std::string path_;
  ControlLimits limits_{64, 64, 300};
  EchoHandler handler_;
};

TEST_F(ControlSocketTest, ARequestGoesThereAndBack) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::uint8_t> out(8, 0);
  const ControlAnswer answer = Echo({1, 2, 3}, out, 42);
  ASSERT_EQ(answer.status, ControlSendStatus::kAnswered);
  EXPECT_EQ(answer.error, 42u);
  EXPECT_EQ(answer.returned, 3u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 2, 1, 0, 0, 0, 0, 0}));

  // The output buffer's bytes travel in when asked, as a direct-in request's data.
  std::vector<std::uint8_t> data(4, 0x9C);
  const ControlAnswer in = SendControlRequest(path_, 1, nullptr, 0, data.data(), 4, true, 2000);
  EXPECT_EQ(in.status, ControlSendStatus::kAnswered);
  EXPECT_EQ(handler_.lastOutputIn.load(), 0x9C);

  server.reset();
  EXPECT_FALSE(fs::exists(path_));  // removed with the server
  EXPECT_EQ(Echo({1}, out).status, ControlSendStatus::kNoServer);
}

TEST_F(ControlSocketTest, WhatIsAtThePathBeforehand) {
  {
    // A stale socket of this user (its server gone without removing it) is replaced.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto server = Start();
    ASSERT_NE(server, nullptr);
    std::vector<std::uint8_t> out(1);
    EXPECT_EQ(Echo({5}, out).status, ControlSendStatus::kAnswered);

    // A live one is not taken over.
    std::string error;
    EXPECT_EQ(StartControlServer(path_, limits_, handler_, &error), nullptr);
    EXPECT_NE(error.find("another process"), std::string::npos) << error;
  }
  // A file that is not a socket stays, and no server starts.
  std::ofstream(path_) << "not a socket";
  std::string error;
  EXPECT_EQ(StartControlServer(path_, limits_, handler_, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_regular_file(path_));
  // A path that does not fit a socket address.
  EXPECT_EQ(StartControlServer("/" + std::string(120, 'x'), limits_, handler_, &error), nullptr);
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

TEST_F(ControlSocketTest, HostilePeersGetNothingAndTheNextOneIsServed) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  struct Header {
    std::uint32_t magic, code, inputSize, outputSize, outputIn;
  };
  const std::uint32_t kMagic = 0x43535046;
  struct Case {
    const char* name;
    Header header;
    std::size_t extra;  // bytes sent after the header
  };
  const Case cases[] = {
      {"wrong magic", {0x12345678, 1, 0, 0, 0}, 0},
      {"input beyond the limit", {kMagic, 1, 65, 0, 0}, 65},
      {"output beyond the limit", {kMagic, 1, 0, 0x7FFFFFFF, 0}, 0},
      {"bad output flag", {kMagic, 1, 0, 4, 2}, 4},
      {"input announced, never sent", {kMagic, 1, 16, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    const int fd = Raw();
    std::vector<std::uint8_t> bytes(sizeof c.header + c.extra, 0);
    std::memcpy(bytes.data(), &c.header, sizeof c.header);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Drain(fd), 0u) << c.name;
    // Within the request's time limit, with a generous margin.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
  {
    // Half a header, then silence: the server gives up on it after its time limit.
    const int fd = Raw();
    ::send(fd, "FPS", 3, MSG_NOSIGNAL);
    EXPECT_EQ(Drain(fd), 0u);
  }
  EXPECT_EQ(handler_.calls.load(), 0);
  std::vector<std::uint8_t> out(2);
  const ControlAnswer answer = Echo({8, 9}, out);
  EXPECT_EQ(answer.status, ControlSendStatus::kAnswered);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(handler_.calls.load(), 1);
}

TEST_F(ControlSocketTest, TheClientSaysWhenNoneAnswers) {
  std::vector<std::uint8_t> out(1);
  EXPECT_EQ(Echo({1}, out).status, ControlSendStatus::kNoServer);
  std::ofstream(path_) << "x";
  EXPECT_EQ(Echo({1}, out).status, ControlSendStatus::kNoServer);
  // A server that refuses the size closes without an answer.
  fs::remove(path_);
  auto server = Start();
  ASSERT_NE(server, nullptr);
  const std::vector<std::uint8_t> big(100, 1);
  EXPECT_EQ(Echo(big, out).status, ControlSendStatus::kRefused);
}

TEST_F(ControlSocketTest, SocketsAreListedByPrefix) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  std::ofstream(dir_ / "host.sock-not") << "x";  // a file, not a socket
  EXPECT_EQ(SocketsIn(dir_.string(), "host"), (std::vector<std::string>{path_}));
  EXPECT_TRUE(SocketsIn(dir_.string(), "other").empty());
  EXPECT_TRUE(SocketsIn((dir_ / "absent").string(), "host").empty());
}

}  // namespace
}  // namespace fpsensor::platform
