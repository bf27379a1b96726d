/*
 * Records what a TComPort reports, in order, for tests to compare. Each of five LEDs bound to the
 * port adds "Signal:on" or "Signal:off" to events. The open, close and receive handlers add
 * "AfterOpen", "AfterClose" and "Rx:text". The exception hook gathers messages in errors. WaitFor
 * runs the event loop so that reports handed over from the port's thread reach these lists.
 */
#pragma once
// Records what a TComPort does, in order: LED reports, open/close events and
// received chunks, plus what reached the application's error display.

#include <QCoreApplication>
#include <QStringList>
#include <QTest>
#include <memory>
#include <vector>

#include "ComLed.h"
#include "ComPort.h"
#include "TestTime.h"
#include "WinApi.h"

namespace comport::testing {

inline const char* SignalName(TLedSignal s) {
  switch (s) {
    case TLedSignal::lsConn: return "Conn";
    case TLedSignal::lsCTS: return "CTS";
    case TLedSignal::lsDSR: return "DSR";
    case TLedSignal::lsRing: return "Ring";
    case TLedSignal::lsRLSD: return "RLSD";
  }
  return "?";
}

struct PortTrace {
  explicit PortTrace(TComPort& port) : port(port) {
    win::SetExceptionHook([this](const QString& m) { errors << m; });
    for (TLedSignal s : {TLedSignal::lsConn, TLedSignal::lsCTS, TLedSignal::lsDSR, TLedSignal::lsRing,
                         TLedSignal::lsRLSD}) {
      auto led = std::make_unique<TComLed>();
      led->LedSignal = s;
      led->SetComPort(&port);
      led->OnChange = [this, s](QObject*, TLedState st) {
        events << QStringLiteral("%1:%2").arg(SignalName(s), st == TLedState::lsOn ? "on" : "off");
      };
      leds.push_back(std::move(led));
    }
    port.OnAfterOpen = [this](QObject*) { events << "AfterOpen"; };
    port.OnAfterClose = [this](QObject*) { events << "AfterClose"; };
    port.OnRxChar = [this](QObject*, int count) {
      QByteArray chunk(count, '\0');
      // Read may return fewer bytes than count; truncating keeps only those, so count 5 with Read
      // returning 3 gives a 3-byte chunk.
      chunk.truncate(this->port.Read(chunk.data(), count));
      received += chunk;
      events << QStringLiteral("Rx:%1").arg(QString::fromLatin1(chunk));
      if (onRx) onRx(chunk);
    };
  }
  ~PortTrace() {
    // The handlers capture this, so they are cleared before the trace's members are destroyed.
    port.OnAfterOpen = nullptr;
    port.OnAfterClose = nullptr;
    port.OnRxChar = nullptr;
    win::SetExceptionHook(nullptr);
  }
  // Indexes by the signal's numeric value, so the order of creation above must follow the
  // enumeration's order.
  TComLed& Led(TLedSignal s) { return *leds[static_cast<size_t>(s)]; }
  // Lets the event thread's hand-offs run until `pred` holds (5 s at most, stretched).
  template <class P>
  bool WaitFor(P pred) {
    return QTest::qWaitFor(pred, testtime::Ms(5000));
  }

  TComPort& port;
  std::vector<std::unique_ptr<TComLed>> leds;
  QStringList events;
  QStringList errors;
  QByteArray received;
  std::function<void(const QByteArray&)> onRx;
};

}  // namespace comport::testing
