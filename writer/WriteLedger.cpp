/*
 * Keeps the current count of each kind of change and the ticket that each armed timer was started
 * under. Note bumps one count and, except for a switch-off, stops and forgets every armed timer;
 * Arm records or refreshes a timer's ticket and starts it; Due lets a tick act only while the
 * timer runs and its ticket still holds for a write.
 */
#include "WriteLedger.h"

#include <QTimer>
#include <algorithm>

TWriteChange TWriteLedger::VoidedBy(const TWriteTicket& ticket) const {
  if (now_.closed) return TWriteChange::WindowClosed;
  if (ticket.ports != now_.ports) return TWriteChange::PortChanged;
  if (ticket.sessions != now_.sessions) return TWriteChange::ReceiverRestarted;
  if (ticket.offs != now_.offs) return TWriteChange::ReceiverSwitchedOff;
  if (ticket.writes != now_.writes) return TWriteChange::WriteBegan;
  // When no earlier count differs, the file count is the one left to name.
  return TWriteChange::FileChosen;
}

bool TWriteLedger::Note(TWriteChange change) {
  switch (change) {
    case TWriteChange::WindowClosed: now_.closed = true; break;
    case TWriteChange::PortChanged: ++now_.ports; break;
    case TWriteChange::ReceiverRestarted: ++now_.sessions; break;
    // Returning here leaves the armed timers running, so a write's watchdog can still end it.
    case TWriteChange::ReceiverSwitchedOff: ++now_.offs; return false;
    case TWriteChange::WriteBegan: ++now_.writes; break;
    case TWriteChange::FileChosen: ++now_.files; break;
  }
  for (const Armed& armed : armed_) armed.timer->stop();
  armed_.clear();
  return true;
}

void TWriteLedger::Arm(QTimer& timer) {
  const auto found = std::find_if(armed_.begin(), armed_.end(),
                                  [&](const Armed& a) { return a.timer == &timer; });
  if (found != armed_.end()) found->ticket = now_;
  else armed_.push_back({&timer, now_});
  timer.start();
}

bool TWriteLedger::Due(const QTimer& timer) const {
  if (!timer.isActive()) return false;
  for (const Armed& armed : armed_)
    if (armed.timer == &timer) return HoldsForWrite(armed.ticket);
  return false;
}
