#include "ComPort.h"

#include <cerrno>

namespace comport {

EComPort::EComPort(const QString& what, int code)
    : std::runtime_error(
          QStringLiteral("%1 (win error code: %2)").arg(what).arg(code).toLocal8Bit().toStdString()),
      code_(code) {}

TComPort::TComPort(QObject* parent) : QObject(parent) {}

TComPort::~TComPort() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; the device is gone either way.
  }
}

void TComPort::SetDeviceFactory(DeviceFactory factory) { factory_ = std::move(factory); }

void TComPort::SetPort(const QString& port) {
  if (port == port_) return;
  const bool wasOpen = connected_;
  if (wasOpen) Close();
  port_ = port;
  if (wasOpen) Open();
}

void TComPort::Open() {
  if (connected_) return;
  if (!factory_) throw EComPort(kUnableToOpen, ENODEV);
  auto device = factory_(port_);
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
  device_ = std::move(device);
  if (OnAfterOpen) OnAfterOpen(this);
}

void TComPort::Close() {
  if (!connected_) return;
  device_->Close();
  device_.reset();
  connected_ = false;
  if (OnAfterClose) OnAfterClose(this);
}

int TComPort::Read(void* buffer, int count) {
  if (!device_) throw EComPort(kReadFileFailed, EBADF);
  int got = 0;
  if (int err = device_->Read(buffer, count, &got)) throw EComPort(kReadFileFailed, err);
  return got;
}

int TComPort::Write(const void* buffer, int count) {
  if (!device_) throw EComPort(kWriteFileFailed, EBADF);
  int written = 0;
  if (int err = device_->Write(buffer, count, &written)) throw EComPort(kWriteFileFailed, err);
  return written;
}

void TComPort::AttachLed(TComLed* led) { leds_.push_back(led); }
void TComPort::DetachLed(TComLed* led) { std::erase(leds_, led); }

}  // namespace comport
