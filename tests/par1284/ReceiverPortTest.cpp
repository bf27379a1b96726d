// An LPT port that is the simulated receiver's parallel endpoint, opened
// while another port holds the receiver and its queue of waiting ports is
// full: the opening fails in its bound, in the driver and in the loader's
// window, rather than hanging the thread that opens it.
#include <QPushButton>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "LoaderFixture.h"
#include "PacketSocket.h"
#include "Par1284.h"
#include "ReceiverBackend.h"
#include "ReceiverWire.h"
#include "RuntimeDir.h"
#include "SystemBackends.h"

using namespace par1284;
using Clock = std::chrono::steady_clock;

namespace {

// The receiver's LPT1 endpoint while a port holds it: it takes no further
// connection, and nine more wait in its full queue. Closing it ends a
// connect that waits for room.
class HeldReceiver {
 public:
  explicit HeldReceiver(const std::string& path) : path_(path) {
    EXPECT_EQ(listener_.Listen(path), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        EXPECT_EQ(errno, EAGAIN) << "the queue is full";
        ::close(fd);
        break;
      }
      waiting_.push_back(fd);
    }
    EXPECT_GT(waiting_.size(), 1u);
  }
  ~HeldReceiver() {
    Close();
    for (int fd : waiting_) ::close(fd);
  }
  void Close() {
    std::lock_guard lock(m_);
    listener_.Close();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex m_;
  packetsock::Listener listener_;
  std::vector<int> waiting_;
};

// Closes the receiver once `limit` has passed without Done, so that an
// opening that does not keep its bound still returns and the test fails
// rather than hangs.
class Watchdog {
 public:
  Watchdog(HeldReceiver& receiver, std::chrono::milliseconds limit)
      : thread_([this, &receiver, limit] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            ADD_FAILURE() << "the opening outlasted " << limit.count() << " ms";
            receiver.Close();
          }
        }) {}
  ~Watchdog() {
    Done();
    thread_.join();
  }
  void Done() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The bound, plus what a loaded machine needs to notice it.
std::chrono::milliseconds OpenLimit() {
  return testtime::Limit(std::chrono::milliseconds(ReceiverBackend::kOpenMs + 2000));
}

class ReceiverPortTest : public LoaderWindowTest {
 protected:
  std::string Endpoint() const { return runtimedir::File(receiverwire::ParallelEndpoint(1)); }
};

TEST_F(ReceiverPortTest, AnOpeningWhileTheReceiverIsHeldAndItsQueueFullIsBusyAfterItsBound) {
  HeldReceiver receiver(Endpoint());
  InstallBackend(1, std::make_shared<ReceiverBackend>(receiver.Path()));
  const HANDLE device = CreateFileA(kDriverName, 0, 0, nullptr, 0, 0, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const auto before = Clock::now();
  std::uint16_t status = 0xFFFF;
  {
    Watchdog watchdog(receiver, OpenLimit());
    const unsigned char in[4] = {1, 0, 1, 0};  // LPT1, 1
    unsigned char reply[2] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, static_cast<DWORD>(Code::OpenLptPort), in, 4, reply, 2,
                                &returned, nullptr));
    std::memcpy(&status, reply, 2);
  }
  const auto took = Clock::now() - before;
  EXPECT_EQ(status, kStatusBusy);
  // It waited its bound for the port to be let go.
  EXPECT_GE(took, std::chrono::milliseconds(ReceiverBackend::kOpenMs - 10));
  CloseHandle(device);
}

TEST_F(ReceiverPortTest, TheLoaderShowsItsWindowAndCannotOpenTheLptPortWhileTheReceiverIsHeld) {
  HeldReceiver receiver(Endpoint());
  InstallSystemBackends();
  SavePort("1");
  {
    Watchdog watchdog(receiver, OpenLimit());
    Start();  // opens the saved port on the UI thread
  }
  EXPECT_TRUE(form->isVisible());
  ASSERT_FALSE(Log().isEmpty());
  EXPECT_EQ(Log().front(), "CRITICAL ERROR!! - Cannot Open Lpt Port");
  EXPECT_FALSE(form->PortOpen);
  EXPECT_FALSE(form->KillButton->isVisible());
  EXPECT_FALSE(form->StartButton->isVisible());
}

}  // namespace
