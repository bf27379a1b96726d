#pragma once
// The receiver program in a runtime directory of its own, switched on and
// frozen through its serial endpoint, as the writer leaves it before a write.
// Benchmarks drive writes through it; JAQ_RECEIVER_PROGRAM names the program.

#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "Control.h"
#include "ReceiverDevice.h"
#include "ReceiverWire.h"
#include "SlowDisk.h"

namespace receivertest {

class FrozenReceiver {
 public:
  // `parallelRate` in bytes per second paces the blocks; 0 takes them at once.
  // `env` entries ("NAME=value") are for the program alone; with a slow
  // disk its memory files are made beforehand (SlowDisk.h).
  explicit FrozenReceiver(double parallelRate, const std::vector<std::string>& env = {}) {
    ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    if (!env.empty() && !MakeErasedMemories(memory_.path()))
      throw std::runtime_error("memory files not made");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const std::string& entry : env) {
      const auto equals = entry.find('=');
      environment.insert(QString::fromStdString(entry.substr(0, equals)),
                         QString::fromStdString(entry.substr(equals + 1)));
    }
    process_.setProcessEnvironment(environment);
    QStringList args{"run", "--memory", memory_.path()};
    if (parallelRate > 0) args << "--parallel-rate" << QString::number(parallelRate, 'f', 0);
    process_.start(QStringLiteral(JAQ_RECEIVER_PROGRAM), args);
    if (!process_.waitForReadyRead(10000)) throw std::runtime_error("receiver did not start");
    if (serial_.Open(QString::fromLatin1(receiverwire::kSerialPortName)) != 0 ||
        serial_.SetLineSettings({}) != 0)
      throw std::runtime_error("serial endpoint refused the port");
    std::string answer;
    if (receiver::SendControl("power on", &answer) != 0) throw std::runtime_error(answer);
    WaitText("AT\r");
    Send("JQWFRZ#1");
    Send("JQWFRZ#2");
    WaitText("\x02S000,0\x03");
  }
  ~FrozenReceiver() {
    serial_.Close();
    std::string answer;
    receiver::SendControl("quit", &answer);
    process_.waitForFinished(10000);
  }
  FrozenReceiver(const FrozenReceiver&) = delete;
  FrozenReceiver& operator=(const FrozenReceiver&) = delete;

  qint64 Pid() const { return process_.processId(); }
  QString MemoryDir() const { return memory_.path(); }
  // SIGTERM, or "quit" through the control endpoint.
  void End(bool bySignal) {
    std::string answer;
    if (bySignal)
      process_.terminate();
    else if (receiver::SendControl("quit", &answer) != 0)
      throw std::runtime_error(answer);
  }
  bool WaitEnded(int ms) { return process_.waitForFinished(ms); }

  void Send(const QByteArray& bytes) {
    int written = 0;
    serial_.Write(bytes.constData(), static_cast<int>(bytes.size()), &written);
  }
  // Reads the serial line until `text` arrived; takes it and what came
  // before it, and returns what came before it.
  QByteArray WaitText(const QByteArray& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen_.contains(text)) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("no " + text.toStdString() + " in " + seen_.toStdString());
      unsigned events = 0;
      serial_.WaitEvents(&events);
      char buffer[256];
      int got = 0;
      while (serial_.Read(buffer, sizeof buffer, &got) == 0 && got > 0) seen_.append(buffer, got);
    }
    const auto at = seen_.indexOf(text);
    const QByteArray before = seen_.left(at);
    seen_.remove(0, at + text.size());
    return before;
  }

 private:
  QTemporaryDir runtime_;
  QTemporaryDir memory_;
  QProcess process_;
  comport::ReceiverDevice serial_;
  QByteArray seen_;
};

}  // namespace receivertest
