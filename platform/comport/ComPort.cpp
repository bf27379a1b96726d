#include "ComPort.h"

#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ComLed.h"
#include "SystemDevices.h"
#include "UiQueue.h"
#include "WinApi.h"

namespace comport {

EComPort::EComPort(const QString& what, int code)
    : std::runtime_error(
          QStringLiteral("%1 (win error code: %2)").arg(what).arg(code).toLocal8Bit().toStdString()),
      code_(code) {}

// One opening of the port: the device, its event thread and the hand-off
// between that thread and the UI thread.
struct TComPort::Session {
  std::unique_ptr<ComDevice> device;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable handled;
  bool stop = false;     // the UI thread asked the event thread to end
  bool pending = false;  // a hand-off waits for the UI thread
  bool running = false;  // the UI thread is running it
  unsigned events = 0;
  int failure = 0;            // the device's wait failed with this error number
  bool failureShown = false;  // UI thread: a failure of this device already reached the error display
};

TComPort::TComPort(QObject* parent)
    : QObject(parent), uiQueue_(std::make_unique<win::UiQueue>()) {}

TComPort::~TComPort() {
  win::Guarded([this] { Close(); });
  const std::vector<TComLed*> leds = leds_;
  for (TComLed* led : leds) led->SetComPort(nullptr);
}

void TComPort::SetDeviceFactory(DeviceFactory factory) { factory_ = std::move(factory); }

void TComPort::SetPort(const QString& port) {
  if (port == port_) return;
  const bool wasOpen = connected_;
  if (wasOpen) Close();
  port_ = port;
  if (wasOpen) Open();
}

bool TComPort::Current(const std::shared_ptr<Session>& session) const {
  return session && session_ == session;
}

void TComPort::Open() {
  if (connected_) return;
  // No port chosen (a stored choice past the end of the list): nothing to
  // look for, and "/dev/" + "" would name a directory.
  if (port_.isEmpty()) throw EComPort(kUnableToOpen, ENOENT);
  std::unique_ptr<ComDevice> device = factory_ ? factory_(port_) : MakeSystemDevice(port_);
  if (!device) throw EComPort(kUnableToOpen, ENODEV);
  if (int err = device->Open(port_)) throw EComPort(kUnableToOpen, err);
  connected_ = true;
  auto fail = [&](const char* text, int err) {
    device->Close();
    connected_ = false;
    throw EComPort(text, err);
  };
  if (int err = device->SetupQueues(InputSize, OutputSize)) fail(kSetupCommFailed, err);
  if (int err = device->SetLineSettings(Settings)) fail(kSetCommStateFailed, err);
  if (int err = device->SetTimeouts(PortTimeouts)) fail(kSetCommTimeoutsFailed, err);

  auto session = std::make_shared<Session>();
  session->device = std::move(device);
  session_ = session;
  session->thread = std::thread([this, session] { RunEventThread(session); });

  // Each step may let a handler close the port again; the rest is then moot.
  Report(TLedSignal::lsConn, TLedState::lsOn);
  if (!Current(session)) return;
  if (OnAfterOpen) OnAfterOpen(this);
  if (!Current(session)) return;
  ReportPresentLine(TLedSignal::lsCTS, kLineCTS);
  if (!Current(session)) return;
  ReportPresentLine(TLedSignal::lsDSR, kLineDSR);
  if (!Current(session)) return;
  ReportPresentLine(TLedSignal::lsRLSD, kLineRLSD);
}

void TComPort::Close() {
  if (!connected_ || closing_) return;
  closing_ = true;
  const std::shared_ptr<Session> session = session_;
  Report(TLedSignal::lsCTS, TLedState::lsOff);
  Report(TLedSignal::lsDSR, TLedState::lsOff);
  Report(TLedSignal::lsRLSD, TLedState::lsOff);
  StopEventThread();
  session_.reset();
  session->device->Close();
  connected_ = false;
  closing_ = false;
  Report(TLedSignal::lsConn, TLedState::lsOff);
  if (OnAfterClose) OnAfterClose(this);
}

void TComPort::StopEventThread() {
  const std::shared_ptr<Session> session = session_;
  {
    std::lock_guard lock(session->mutex);
    session->stop = true;
  }
  session->handled.notify_all();
  session->device->Interrupt();
  // Once told to stop, the thread no longer waits for the UI thread, so this
  // join cannot deadlock, also when Close runs inside one of its hand-offs.
  if (session->thread.joinable()) session->thread.join();
  // A hand-off it sent before it stopped still runs: its bytes wait on the
  // device, which is still open.
  RunHandoff(session);
}

void TComPort::RunEventThread(std::shared_ptr<Session> session) {
  for (;;) {
    {
      std::lock_guard lock(session->mutex);
      if (session->stop) return;
    }
    unsigned events = 0;
    if (const int err = session->device->WaitEvents(&events)) {
      {
        std::lock_guard lock(session->mutex);
        session->failure = err;
      }
      PostToUiThread();
      return;
    }
    if (events == 0) continue;  // interrupted
    {
      std::lock_guard lock(session->mutex);
      if (session->stop) return;
      session->events = events;
      session->pending = true;
    }
    PostToUiThread();
    std::unique_lock lock(session->mutex);
    session->handled.wait(lock, [&] { return session->stop || (!session->pending && !session->running); });
    if (session->stop) return;
  }
}

void TComPort::PostToUiThread() {
  // Through a queue of our own, so the event thread never touches Qt: the
  // hand-off's data stays in the session under its lock, where both threads
  // (and ThreadSanitizer, which cannot see inside Qt's event queue) see it.
  uiQueue_->Post([this] { DeliverFromEventThread(); });
}

void TComPort::DeliverFromEventThread() {
  // A call sent by an earlier opening finds nothing of its own here: that
  // opening's Close ran its last hand-off. A call of this opening may find its
  // hand-off already run (by a Close, or by an earlier call).
  const std::shared_ptr<Session> session = session_;
  if (!session) return;
  RunHandoff(session);
  if (session_ != session) return;
  int failure = 0;
  {
    std::lock_guard lock(session->mutex);
    failure = session->failure;
  }
  // The device failed; say so once unless its failure was already shown.
  if (failure == 0 || session->failureShown) return;
  session->failureShown = true;
  win::ShowException(EComPort(kReadFileFailed, failure));
}

void TComPort::RunHandoff(const std::shared_ptr<Session>& sessionRef) {
  const std::shared_ptr<Session> session = sessionRef;  // a handler may drop the port's own
  unsigned events = 0;
  {
    std::lock_guard lock(session->mutex);
    if (!session->pending || session->running) return;
    session->pending = false;
    session->running = true;
    events = session->events;
  }
  DispatchEvents(session, events);
  {
    std::lock_guard lock(session->mutex);
    session->running = false;
  }
  session->handled.notify_all();
}

void TComPort::DispatchEvents(const std::shared_ptr<Session>& session, unsigned events) {
  QPointer<TComPort> self(this);
  auto alive = [&] { return self && Current(session); };
  if ((events & evRxChar) && alive()) {
    try {
      int count = 0;
      if (int err = session->device->InputCount(&count)) throw EComPort(kReadFileFailed, err);
      if (count > 0 && OnRxChar) OnRxChar(this, count);
    } catch (const EComPort& e) {
      // A device that went away fails here (or in the handler's read) once.
      session->failureShown = true;
      win::ShowException(e);
    } catch (const std::exception& e) {
      win::ShowException(e);
    }
  }
  // Transmit empty, break, event character and 80% full have no listeners here.
  // A closing has reported the lines off already; a late change must not light
  // an LED of a port that is going away.
  if (closing_) return;
  if ((events & evRing) && alive()) win::Guarded([&] { ReportPresentLine(TLedSignal::lsRing, kLineRing); });
  if ((events & evCTS) && alive()) win::Guarded([&] { ReportPresentLine(TLedSignal::lsCTS, kLineCTS); });
  if ((events & evDSR) && alive()) win::Guarded([&] { ReportPresentLine(TLedSignal::lsDSR, kLineDSR); });
  if ((events & evRLSD) && alive()) win::Guarded([&] { ReportPresentLine(TLedSignal::lsRLSD, kLineRLSD); });
}

void TComPort::ReportPresentLine(TLedSignal signal, unsigned line) {
  if (!session_) return;
  unsigned lines = 0;
  if (int err = session_->device->ModemStatus(&lines)) throw EComPort(kGetModemStatusFailed, err);
  Report(signal, (lines & line) ? TLedState::lsOn : TLedState::lsOff);
}

void TComPort::Report(TLedSignal signal, TLedState state) {
  QPointer<TComPort> self(this);
  const std::vector<TComLed*> leds = leds_;
  for (TComLed* led : leds) {
    if (!self) return;
    // An earlier report's handler may have removed this LED.
    if (std::find(leds_.begin(), leds_.end(), led) == leds_.end()) continue;
    if (led->LedSignal == signal) led->Report(state);
  }
}

int TComPort::Read(void* buffer, int count) {
  if (!session_) throw EComPort(kReadFileFailed, EBADF);
  int got = 0;
  if (int err = session_->device->Read(buffer, count, &got)) throw EComPort(kReadFileFailed, err);
  return got;
}

int TComPort::Write(const void* buffer, int count) {
  if (!session_) throw EComPort(kWriteFileFailed, EBADF);
  int written = 0;
  if (int err = session_->device->Write(buffer, count, &written)) throw EComPort(kWriteFileFailed, err);
  return written;
}

int TComPort::InputCount() {
  if (!session_) throw EComPort(kReadFileFailed, EBADF);
  int count = 0;
  if (int err = session_->device->InputCount(&count)) throw EComPort(kReadFileFailed, err);
  return count;
}

void TComPort::AttachLed(TComLed* led) {
  if (std::find(leds_.begin(), leds_.end(), led) == leds_.end()) leds_.push_back(led);
}
void TComPort::DetachLed(TComLed* led) { std::erase(leds_, led); }

}  // namespace comport
